#include "platform/model/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/endian.h"
#include "base/io.h"
#include "base/unique_fd.h"

namespace platform {
namespace {

// Block size and bytes per block of each tensor type the runtime reads, by type number;
// {0, 0} for numbers it does not (removed or unknown types).
struct TensorType {
  std::uint32_t blockSize;
  std::uint32_t blockBytes;
};
constexpr std::array<TensorType, 43> tensorTypes = {{
    {1, 4},     {1, 2},     {32, 18},  {32, 20},  {0, 0},     {0, 0},     {32, 22},  {32, 24},  {32, 34},
    {32, 36},   {256, 84},  {256, 110}, {256, 144}, {256, 176}, {256, 210}, {256, 292}, {256, 66}, {256, 74},
    {256, 98},  {256, 50},  {32, 18},  {256, 110}, {256, 82},  {256, 136}, {1, 1},     {1, 2},    {1, 4},
    {1, 8},     {1, 8},     {256, 56}, {1, 2},     {0, 0},     {0, 0},     {0, 0},     {256, 54}, {256, 66},
    {0, 0},     {0, 0},     {0, 0},    {32, 17},   {64, 36},   {128, 18},  {64, 18},
}};

constexpr std::uint32_t valueTypeCount = ggufF64 + 1;

constexpr std::uint64_t scalarBytes(std::uint32_t type) {
  switch (type) {
    case ggufU8: case ggufI8: case ggufBool: return 1;
    case ggufU16: case ggufI16: return 2;
    case ggufU32: case ggufI32: case ggufF32: return 4;
    case ggufU64: case ggufI64: case ggufF64: return 8;
    default: return 0;
  }
}

// Sequential reads through a buffer, refilled with pread; running past the end of
// the file is remembered, not an error of its own.
class HeaderReader {
 public:
  HeaderReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  bool truncated() const { return truncated_; }
  bool failed() const { return failed_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }

  bool read(void* out, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (length > 0) {
      if (!fill()) return false;
      const std::size_t take = std::min(length, bufferEnd_ - bufferAt_);
      std::memcpy(bytes, buffer_.data() + bufferAt_, take);
      bufferAt_ += take;
      position_ += take;
      bytes += take;
      length -= take;
    }
    return true;
  }

  // An unsigned integer, stored least significant byte first.
  template <typename T>
  bool value(T& out) {
    std::uint8_t bytes[sizeof out];
    if (!read(bytes, sizeof bytes)) return false;
    out = static_cast<T>(base::littleEndian<sizeof out>(bytes));
    return true;
  }

  // Skips count length-prefixed strings, or keeps them in kept when given (a longer
  // one than maxKept clears kept and sets *tooLong); a model's vocabulary holds hundreds
  // of thousands, so the usual case stays inside the buffer without a call per string.
  bool skipStrings(std::uint64_t count, std::vector<std::string>* kept = nullptr, bool* tooLong = nullptr) {
    constexpr std::uint64_t maxKept = 4096;
    auto keep = [&](const unsigned char* text, std::uint64_t length) {
      if (!kept || *tooLong) return;
      if (length > maxKept) {
        *tooLong = true;
        kept->clear();
        return;
      }
      kept->emplace_back(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    };
    while (count > 0) {
      if (bufferEnd_ - bufferAt_ >= 8) {
        const std::uint64_t length = base::littleEndian<8>(buffer_.data() + bufferAt_);
        if (length <= bufferEnd_ - bufferAt_ - 8) {
          keep(buffer_.data() + bufferAt_ + 8, length);
          bufferAt_ += 8 + length;
          position_ += 8 + length;
          --count;
          continue;
        }
      }
      std::uint64_t length = 0;
      if (!value(length)) return false;
      if (kept && !*tooLong && length <= maxKept && length <= remaining()) {
        std::string text(static_cast<std::size_t>(length), '\0');
        if (!read(text.data(), text.size())) return false;
        kept->push_back(std::move(text));
      } else {
        keep(nullptr, length > maxKept ? length : maxKept + 1);
        if (!skip(length)) return false;
      }
      --count;
    }
    return true;
  }

  bool skip(std::uint64_t length) {
    if (length > remaining()) {
      truncated_ = true;
      return false;
    }
    const std::uint64_t buffered = bufferEnd_ - bufferAt_;
    if (length <= buffered) {
      bufferAt_ += length;
    } else {
      bufferAt_ = bufferEnd_ = 0;
    }
    position_ += length;
    return true;
  }

 private:
  bool fill() {
    if (bufferAt_ < bufferEnd_) return true;
    if (position_ >= size_) {
      truncated_ = true;
      return false;
    }
    const long got = base::readSomeAt(fd_, position_, buffer_.data(), readBytes_);
    if (got < 0) {
      failed_ = true;
      return false;
    }
    if (got == 0) {
      truncated_ = true;  // the file shrank while being read
      return false;
    }
    bufferAt_ = 0;
    bufferEnd_ = static_cast<std::size_t>(got);
    readBytes_ = std::min(readBytes_ * 2, buffer_.size());
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  // Reads start small and double: a small header touches few fresh pages (each costs
  // a fault at start-up), a vocabulary of megabytes still takes few reads. One reader
  // at a time: availability and the model commands check on one thread.
  static inline std::array<unsigned char, 65536> buffer_;
  std::size_t readBytes_ = 4096;
  std::size_t bufferAt_ = 0;
  std::size_t bufferEnd_ = 0;
  bool truncated_ = false;
  bool failed_ = false;
};

// What went wrong while walking: the file ended, or its contents are not a GGUF.
enum class Walk { ok, ended, invalid };

Walk stop(const HeaderReader& reader) { return reader.truncated() ? Walk::ended : Walk::invalid; }

Walk readString(HeaderReader& reader, std::string* out) {
  std::uint64_t length = 0;
  if (!reader.value(length)) return stop(reader);
  if (out) {
    // Only short texts are kept (keys, names, settings); longer ones are skipped.
    if (length > 256) return reader.skip(length) ? Walk::ok : stop(reader);
    out->resize(static_cast<std::size_t>(length));
    return reader.read(out->data(), out->size()) ? Walk::ok : stop(reader);
  }
  return reader.skip(length) ? Walk::ok : stop(reader);
}

// Reads one value into out: scalars and short strings whole, arrays by their length;
// the texts of a string array into texts when given.
Walk readValue(HeaderReader& reader, std::uint32_t type, GgufValue& out, GgufCheck* texts = nullptr) {
  out.type = type;
  if (type == ggufString) return readString(reader, &out.text);
  if (type == ggufArray) {
    std::uint32_t elementType = 0;
    std::uint64_t count = 0;
    if (!reader.value(elementType) || !reader.value(count)) return stop(reader);
    out.elementType = elementType;
    out.count = count;
    if (elementType == ggufString) {
      // Every element needs at least its 8-byte length.
      if (count > reader.remaining() / 8 + 1) return Walk::ended;
      if (!texts) return reader.skipStrings(count) ? Walk::ok : stop(reader);
      texts->tokenTexts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 20)));
      return reader.skipStrings(count, &texts->tokenTexts, &texts->tokenTextTooLong) ? Walk::ok : stop(reader);
    }
    const std::uint64_t bytes = scalarBytes(elementType);
    if (bytes == 0) return Walk::invalid;  // arrays of arrays are not GGUF
    if (count > UINT64_MAX / bytes) return Walk::invalid;
    return reader.skip(count * bytes) ? Walk::ok : stop(reader);
  }
  const std::uint64_t bytes = scalarBytes(type);
  if (bytes == 0) return Walk::invalid;
  std::uint8_t raw[8] = {};  // zero-extended: the bytes past a short value stay 0
  if (!reader.read(raw, static_cast<std::size_t>(bytes))) return stop(reader);
  const std::uint64_t bits = base::littleEndian<8>(raw);
  out.integer = bits;
  if (type == ggufF32) out.real = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
  else if (type == ggufF64) out.real = std::bit_cast<double>(bits);
  return Walk::ok;
}

GgufState walkHeader(HeaderReader& reader, std::uint64_t fileBytes, GgufCheck& check) {
  auto state = [&](Walk walk) { return walk == Walk::ended ? GgufState::incomplete : GgufState::invalid; };
  char magic[4];
  // A download cut inside the magic is still a GGUF in the making.
  const std::size_t present = static_cast<std::size_t>(std::min<std::uint64_t>(fileBytes, 4));
  if (!reader.read(magic, present)) return GgufState::invalid;
  if (std::memcmp(magic, "GGUF", present) != 0) return GgufState::invalid;
  if (present < 4) return GgufState::incomplete;

  std::uint32_t version = 0;
  std::uint64_t tensorCount = 0, keyCount = 0;
  if (!reader.value(version)) return state(stop(reader));
  if (version != 2 && version != 3) return GgufState::invalid;
  if (!reader.value(tensorCount) || !reader.value(keyCount)) return state(stop(reader));

  std::uint64_t alignment = 32;
  for (std::uint64_t i = 0; i < keyCount; ++i) {
    std::string key;
    std::uint32_t type = 0;
    if (Walk walk = readString(reader, &key); walk != Walk::ok) return state(walk);
    if (!reader.value(type)) return state(stop(reader));
    if (type >= valueTypeCount) return GgufState::invalid;
    GgufValue value;
    GgufCheck* texts = key == "tokenizer.ggml.tokens" && check.tokenTexts.empty() ? &check : nullptr;
    if (Walk walk = readValue(reader, type, value, texts); walk != Walk::ok) return state(walk);
    if (key == "general.alignment") {
      if (type != ggufU32) return GgufState::invalid;
      const std::uint64_t declared = value.integer;
      if (declared == 0 || (declared & (declared - 1)) != 0) return GgufState::invalid;
      alignment = declared;
    }
    // The runtime refuses a file that names a key twice.
    if (!key.empty() && !check.keys.emplace(std::move(key), std::move(value)).second) return GgufState::invalid;
  }

  std::uint64_t dataEnd = 0;  // relative to the start of the data section
  for (std::uint64_t i = 0; i < tensorCount; ++i) {
    GgufTensor tensor;
    std::uint32_t dimensions = 0, type = 0;
    std::uint64_t offset = 0;
    if (Walk walk = readString(reader, &tensor.name); walk != Walk::ok) return state(walk);
    if (!reader.value(dimensions)) return state(stop(reader));
    if (dimensions < 1 || dimensions > 4) return GgufState::invalid;
    std::uint64_t elements = 1;
    std::uint64_t firstDimension = 0;
    for (std::uint32_t d = 0; d < dimensions; ++d) {
      std::uint64_t extent = 0;
      if (!reader.value(extent)) return state(stop(reader));
      if (extent > INT64_MAX || (extent != 0 && elements > UINT64_MAX / extent)) return GgufState::invalid;
      elements *= extent;
      if (d == 0) firstDimension = extent;
      tensor.extents[d] = extent;
    }
    if (!reader.value(type) || !reader.value(offset)) return state(stop(reader));
    tensor.type = type;
    tensor.dimensions = dimensions;
    if (type >= tensorTypes.size() || tensorTypes[type].blockSize == 0) return GgufState::invalid;
    const TensorType& layout = tensorTypes[type];
    if (firstDimension % layout.blockSize != 0 || offset % alignment != 0) return GgufState::invalid;
    const std::uint64_t blocks = elements / layout.blockSize;
    if (blocks > UINT64_MAX / layout.blockBytes) return GgufState::invalid;
    const std::uint64_t bytes = blocks * layout.blockBytes;
    if (offset > UINT64_MAX - bytes) return GgufState::invalid;
    dataEnd = std::max(dataEnd, offset + bytes);
    check.tensors.push_back(std::move(tensor));
  }
  const std::uint64_t headerEnd = reader.position();
  const std::uint64_t dataStart = (headerEnd + alignment - 1) / alignment * alignment;
  if (dataStart > UINT64_MAX - dataEnd) return GgufState::invalid;
  return dataStart + dataEnd <= fileBytes ? GgufState::complete : GgufState::incomplete;
}

}  // namespace

GgufCheck checkGgufDescriptor(int fd) {
  GgufCheck check;
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    check.fileBytes = static_cast<std::uint64_t>(status.st_size);
    HeaderReader reader(fd, check.fileBytes);
    check.state = check.fileBytes == 0 ? GgufState::incomplete : walkHeader(reader, check.fileBytes, check);
    if (reader.failed()) check.state = GgufState::invalid;
    if (check.state != GgufState::complete) {
      check.keys.clear();
      check.tensors.clear();
      check.tokenTexts.clear();
    }
  }
  return check;
}

GgufCheck checkGgufFile(const std::string& path) {
  // Non-blocking: a FIFO put at the path must not hang the open.
  const base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return GgufCheck{};
  return checkGgufDescriptor(fd.get());
}

}  // namespace platform
