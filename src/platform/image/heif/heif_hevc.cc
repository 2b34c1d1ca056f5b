#include "platform/image/heif/heif_hevc.h"

#include <libde265/de265.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/endian.h"

namespace platform::heif {

namespace {

// How a walk over the parameter set arrays of an 'hvcC' payload ended.
enum class ConfigWalk { through, arraysCut, unitCut, stopped };

// Hands each NAL unit of the parameter set arrays of an 'hvcC' payload to `use`, in
// order, until `use` returns false.
ConfigWalk eachConfigUnit(ByteSpan config, const std::function<bool(ByteSpan)>& use) {
  // 22 bytes of configuration, then the number of arrays.
  if (config.size() < 23) return ConfigWalk::arraysCut;
  std::size_t at = 22;
  const unsigned arrays = config[at++];
  for (unsigned a = 0; a < arrays; ++a) {
    if (config.size() - at < 3) return ConfigWalk::arraysCut;
    const unsigned count = base::bigEndian16(config.data() + at + 1);
    at += 3;
    for (unsigned n = 0; n < count; ++n) {
      if (config.size() - at < 2) return ConfigWalk::unitCut;
      const std::size_t length = base::bigEndian16(config.data() + at);
      at += 2;
      if (length > config.size() - at) return ConfigWalk::unitCut;
      if (!use(config.subspan(at, length))) return ConfigWalk::stopped;
      at += length;
    }
  }
  return ConfigWalk::through;
}

// Hands each NAL unit of an item's data (each after a 4-byte big-endian length) to
// `use`, in order; false when the data is cut short or `use` returns false.
bool eachDataUnit(ByteSpan data, const std::function<bool(ByteSpan)>& use) {
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return false;
    const std::size_t length = base::bigEndian32(data.data() + at);
    at += 4;
    if (length > data.size() - at || !use(data.subspan(at, length))) return false;
    at += length;
  }
  return true;
}

// The bits of a NAL unit's payload with emulation prevention bytes dropped, read as
// libde265 reads them: zeros past the end.
class NalBits {
 public:
  // Only the first bytes are kept: the fields read come early in the unit.
  explicit NalBits(ByteSpan payload) {
    constexpr std::size_t enough = 256;
    int zeros = 0;
    for (std::size_t i = 0; i < payload.size() && bytes_.size() < enough; ++i) {
      if (zeros >= 2 && payload[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = payload[i] == 0 ? zeros + 1 : 0;
      bytes_.push_back(payload[i]);
    }
  }
  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++position_) {
      const std::size_t byte = position_ / 8;
      const int bit = byte < bytes_.size() ? (bytes_[byte] >> (7 - position_ % 8)) & 1 : 0;
      value = (value << 1) | std::uint32_t(bit);
    }
    return value;
  }
  void skip(std::size_t count) { position_ += count; }
  // Exp-Golomb; like libde265, more than 20 leading zeros is an error.
  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    while (bits(1) == 0) {
      if (++zeros > 20) return std::nullopt;
    }
    return (std::uint32_t(1) << zeros) - 1 + bits(zeros);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// What a sequence parameter set NAL unit (header included) declares, as far as it can be
// read: the coded picture and the size of its coding tree blocks (0 when unread).
struct SequenceFacts {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t shownWidth = 0;  // inside the conformance window; 0 when unread
  std::int64_t shownHeight = 0;
  int blockLog2 = 0;
};

std::optional<SequenceFacts> sequenceFacts(ByteSpan nal) {
  if (nal.size() < 2 || ((nal[0] >> 1) & 0x3F) != 33) return std::nullopt;
  NalBits bits(nal.subspan(2));
  bits.skip(4);  // video parameter set id
  const std::uint32_t subLayers = bits.bits(3);  // minus one
  bits.skip(1);
  bits.skip(96);  // general profile, tier and level
  std::array<bool, 8> profilePresent{}, levelPresent{};
  for (std::uint32_t i = 0; i < subLayers; ++i) {
    profilePresent[i] = bits.bits(1) != 0;
    levelPresent[i] = bits.bits(1) != 0;
  }
  if (subLayers > 0) bits.skip(2 * (8 - subLayers));
  for (std::uint32_t i = 0; i < subLayers; ++i) bits.skip((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
  const auto id = bits.ue();
  const auto chroma = bits.ue();
  if (!id || !chroma) return std::nullopt;
  if (*chroma == 3) bits.skip(1);  // separate colour planes
  const auto width = bits.ue();
  const auto height = bits.ue();
  if (!width || !height) return std::nullopt;
  SequenceFacts facts;
  facts.width = *width;
  facts.height = *height;
  std::int64_t window[4] = {};  // left, right, top, bottom, in chroma samples
  if (bits.bits(1)) {
    for (auto& offset : window) {
      const auto value = bits.ue();
      if (!value) return facts;
      offset = *value;
    }
  }
  const std::int64_t unitX = *chroma == 1 || *chroma == 2 ? 2 : 1, unitY = *chroma == 1 ? 2 : 1;
  facts.shownWidth = std::max<std::int64_t>(0, facts.width - unitX * (window[0] + window[1]));
  facts.shownHeight = std::max<std::int64_t>(0, facts.height - unitY * (window[2] + window[3]));
  for (int i = 0; i < 3; ++i) {  // bit depths, picture order count bits
    if (!bits.ue()) return facts;
  }
  const bool everySubLayer = bits.bits(1) != 0;
  for (std::uint32_t i = everySubLayer ? 0 : subLayers; i <= subLayers; ++i) {
    for (int j = 0; j < 3; ++j) {  // picture buffering and reordering
      if (!bits.ue()) return facts;
    }
  }
  const auto smallestBlock = bits.ue();  // log2 minus 3
  const auto blockRange = bits.ue();
  if (smallestBlock && blockRange && *smallestBlock + *blockRange <= 3) {
    facts.blockLog2 = int(*smallestBlock + *blockRange) + 3;
  }
  return facts;
}

// Every NAL unit of the parameter set arrays of an 'hvcC' payload, then of the item's
// data; nothing when either is cut short (`dataCut` tells which).
std::optional<std::vector<ByteSpan>> unitsOf(ByteSpan hevcConfig, ByteSpan itemData, bool& dataCut) {
  std::vector<ByteSpan> units;
  const auto keep = [&](ByteSpan nal) {
    units.push_back(nal);
    return true;
  };
  dataCut = false;
  if (eachConfigUnit(hevcConfig, keep) != ConfigWalk::through) return std::nullopt;
  if (!eachDataUnit(itemData, keep)) {
    dataCut = true;
    return std::nullopt;
  }
  return units;
}

// The fill of a pass's picture memory: a value that decoded samples left where nothing
// was decoded still hold, and, for pictures deeper than 8 bits, out of their range.
struct PassFill {
  std::uint8_t byte;
};

// A picture's planes in memory the module gives libde265 (its own leaves them as
// posix_memalign hands them out), filled before the decode: one block, freed with the
// picture.
struct PictureMemory {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint8_t* planes[3] = {};
  int strides[3] = {};  // bytes
  int width = 0;        // the whole coded luma picture, before the conformance window
  int height = 0;
  int bytesPerSample = 1;
  std::uint8_t fill = 0;
};

int allocatePicture(de265_decoder_context*, de265_image_spec* spec, de265_image* image, void* userdata) {
  constexpr PassFill anyDecoder{0x9B};  // a decoder the module did not set up
  const auto* fill = userdata ? static_cast<const PassFill*>(userdata) : &anyDecoder;
  const de265_chroma chroma = de265_get_chroma_format(image);
  if (spec->width <= 0 || spec->height <= 0) return 0;
  const int alignment = std::max(spec->alignment, 16);
  auto memory = std::make_unique<PictureMemory>();
  memory->width = spec->width;
  memory->height = spec->height;
  memory->fill = fill->byte;
  const int planes = chroma == de265_chroma_mono ? 1 : 3;
  std::size_t offsets[3] = {}, total = 0;
  int heights[3] = {};
  for (int c = 0; c < planes; ++c) {
    const int bytes = (de265_get_bits_per_pixel(image, c) + 7) / 8;
    if (c == 0) memory->bytesPerSample = bytes;
    const bool across = c > 0 && (chroma == de265_chroma_420 || chroma == de265_chroma_422);
    const bool down = c > 0 && chroma == de265_chroma_420;
    const int width = across ? (spec->width + 1) / 2 : spec->width;
    heights[c] = down ? (spec->height + 1) / 2 : spec->height;
    memory->strides[c] = (width * bytes + alignment - 1) / alignment * alignment;
    offsets[c] = total;
    total += std::size_t(memory->strides[c]) * std::size_t(heights[c]) + std::size_t(alignment);
  }
  memory->bytes.reset(new (std::nothrow) std::uint8_t[total + 64]);
  if (!memory->bytes) return 0;
  std::memset(memory->bytes.get(), fill->byte, total + 64);
  const auto base = reinterpret_cast<std::uintptr_t>(memory->bytes.get());
  std::uint8_t* aligned = memory->bytes.get() + ((64 - base % 64) % 64);
  for (int c = 0; c < planes; ++c) {
    std::uint8_t* plane = aligned + (offsets[c] + std::size_t(alignment) - 1) / std::size_t(alignment) * std::size_t(alignment);
    memory->planes[c] = plane;
    de265_set_image_plane(image, c, plane, memory->strides[c], c == 0 ? memory.get() : nullptr);
  }
  memory.release();
  return 1;
}

void releasePicture(de265_decoder_context*, de265_image* image, void*) {
  delete static_cast<PictureMemory*>(de265_get_image_plane_user_data(image, 0));
}

// libde265 1.0 gives a decoder's own allocation functions only the pictures it decodes
// without sample adaptive offset; the others, and its working copies, come from its
// default functions. So those are made the module's, once for the process: every
// picture libde265 makes, for the module or for libheif, starts as the fill. The table
// is libde265's writable default, which it copies into each picture it allocates.
void fillEveryPicture() {
  static const bool installed = [] {
    auto* defaults = const_cast<de265_image_allocation*>(de265_get_default_image_allocation_functions());
    defaults->get_buffer = allocatePicture;
    defaults->release_buffer = releasePicture;
    return true;
  }();
  (void)installed;
}

// The coding tree blocks of a decoded picture (raster order, of 1 << blockLog2 samples)
// whose luma still holds the fill everywhere but near its edges with other blocks, which
// the deblocking of a decoded neighbour may touch: blocks libde265 never decoded. A
// decoded block can hold the fill too; a second pass with another fill tells them apart.
std::vector<int> blocksStillFilled(const PictureMemory& memory, int blockLog2) {
  std::vector<int> filled;
  const int block = 1 << blockLog2;
  constexpr int edge = 4;  // luma deblocking changes at most 3 samples on either side
  const int columns = (memory.width + block - 1) / block, rows = (memory.height + block - 1) / block;
  const std::uint8_t* luma = memory.planes[0];
  const std::size_t samples = std::size_t(memory.bytesPerSample);
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const int x0 = column * block + (column > 0 ? edge : 0);
      const int y0 = row * block + (row > 0 ? edge : 0);
      const int x1 = std::min(memory.width, (column + 1) * block) - (column + 1 < columns ? edge : 0);
      const int y1 = std::min(memory.height, (row + 1) * block) - (row + 1 < rows ? edge : 0);
      bool stillFilled = true;
      for (int y = y0; y < y1 && stillFilled; ++y) {
        const std::uint8_t* line = luma + std::ptrdiff_t(y) * memory.strides[0];
        for (std::size_t at = std::size_t(x0) * samples, end = std::size_t(x1) * samples; at < end; ++at) {
          if (line[at] != memory.fill) {
            stillFilled = false;
            break;
          }
        }
      }
      if (stillFilled) filled.push_back(row * columns + column);
    }
  }
  return filled;
}

}  // namespace

std::int64_t largestSequencePicture(ByteSpan hevcConfig, ByteSpan itemData) {
  std::int64_t largest = 0;
  const auto weigh = [&](ByteSpan nal) {
    if (const auto facts = sequenceFacts(nal)) largest = std::max(largest, facts->width * facts->height);
    return true;
  };
  // A unit cut short in the configuration ends the search there.
  if (eachConfigUnit(hevcConfig, weigh) == ConfigWalk::unitCut) return largest;
  eachDataUnit(itemData, weigh);
  return largest;
}

std::vector<ImageExtent> sequenceFrames(ByteSpan hevcConfig, ByteSpan itemData) {
  std::vector<ImageExtent> frames;
  const auto note = [&](ByteSpan nal) {
    if (nal.size() >= 2 && ((nal[0] >> 1) & 0x3F) == 33) {
      const auto facts = sequenceFacts(nal);
      frames.push_back(facts ? ImageExtent{facts->shownWidth, facts->shownHeight} : ImageExtent{});
    }
    return true;
  };
  const bool configRead = hevcConfig.empty() || eachConfigUnit(hevcConfig, note) == ConfigWalk::through;
  if (!eachDataUnit(itemData, note) || !configRead) frames.push_back(ImageExtent{});
  return frames;
}

HevcDecoder::HevcDecoder(int workerThreads) : workerThreads_(workerThreads) { fillEveryPicture(); }

HevcOutcome HevcDecoder::decode(ByteSpan hevcConfig, ByteSpan itemData,
                                const std::function<bool(const HevcPicture&)>& take) {
  bool dataCut = false;
  const auto units = unitsOf(hevcConfig, itemData, dataCut);
  // Parameter sets that do not parse: libheif would not have opened such a file.
  if (!units) return dataCut ? HevcOutcome::damaged : HevcOutcome::unusual;
  return decodeUnits(*units, take);
}

HevcOutcome HevcDecoder::decodeStream(ByteSpan lengthPrefixedUnits,
                                      const std::function<bool(const HevcPicture&)>& take) {
  std::vector<ByteSpan> units;
  if (!eachDataUnit(lengthPrefixedUnits, [&](ByteSpan nal) {
        units.push_back(nal);
        return true;
      })) {
    return HevcOutcome::damaged;
  }
  return decodeUnits(units, take);
}

HevcOutcome HevcDecoder::decodeUnits(const std::vector<ByteSpan>& units,
                                     const std::function<bool(const HevcPicture&)>& take) {
  // The smallest coding tree block any of the parameter sets names: blocks of it lie
  // whole inside the blocks of whichever set the picture uses.
  // A set read no further than its picture counts as the smallest block, 16.
  int blockLog2 = 6;
  for (ByteSpan nal : units) {
    if (nal.size() < 2 || ((nal[0] >> 1) & 0x3F) != 33) continue;
    const auto facts = sequenceFacts(nal);
    blockLog2 = std::min(blockLog2, facts && facts->blockLog2 ? facts->blockLog2 : 4);
  }
  std::vector<std::vector<int>> suspects;
  const HevcOutcome outcome = decodePass(units, 0x9B, blockLog2, nullptr, take, suspects);
  bool anySuspect = false;
  for (const auto& picture : suspects) anySuspect = anySuspect || !picture.empty();
  if (outcome == HevcOutcome::damaged || !anySuspect) return outcome;
  // Blocks that held the first fill: decoded ones hold the same samples over another
  // fill, blocks nothing decoded hold that fill.
  std::vector<std::vector<int>> again;
  return decodePass(units, 0x64, blockLog2, &suspects, take, again);
}

HevcOutcome HevcDecoder::decodePass(const std::vector<ByteSpan>& units, std::uint8_t fill, int blockLog2,
                                    const std::vector<std::vector<int>>* suspects,
                                    const std::function<bool(const HevcPicture&)>& take,
                                    std::vector<std::vector<int>>& stillFilled) {
  PassFill passFill{fill};
  de265_image_allocation allocation{allocatePicture, releasePicture};
  // A fresh decoder for each picture, as libheif makes one: nothing of the last picture
  // can reach this one.
  std::unique_ptr<de265_decoder_context, void (*)(de265_decoder_context*)> context(
      de265_new_decoder(), [](de265_decoder_context* c) { de265_free_decoder(c); });
  if (!context) throw std::bad_alloc();
  de265_set_image_allocation_functions(context.get(), &allocation, &passFill);
  if (workerThreads_ > 0) de265_start_worker_threads(context.get(), workerThreads_);
  // Damage that still decodes to valid syntax shows only against the picture's own
  // checksum, where the stream carries one: a mismatch comes back as a warning.
  de265_set_parameter_bool(context.get(), DE265_DECODER_PARAM_BOOL_SEI_CHECK_HASH, 1);

  for (ByteSpan nal : units) {
    if (nal.size() > INT_MAX || !de265_isOK(de265_push_NAL(context.get(), nal.data(), int(nal.size()), 0, nullptr))) {
      return HevcOutcome::damaged;
    }
  }
  if (!de265_isOK(de265_flush_data(context.get()))) return HevcOutcome::damaged;

  bool failed = false, incomplete = false, refused = false;
  int more = 0;
  do {
    more = 0;
    if (de265_decode(context.get(), &more) != DE265_OK) {
      failed = true;
      break;
    }
    const de265_image* image = de265_get_next_picture(context.get());
    if (!image) continue;
    const std::size_t index = stillFilled.size();
    const auto* memory = static_cast<const PictureMemory*>(de265_get_image_plane_user_data(image, 0));
    if (memory) {
      // The samples handed over lie in the memory that was checked.
      int stride = 0;
      const std::uint8_t* luma = de265_get_image_plane(image, 0, &stride);
      const std::uint8_t* end = memory->planes[0] + std::ptrdiff_t(memory->strides[0]) * memory->height;
      if (luma < memory->planes[0] || luma >= end || stride != memory->strides[0]) memory = nullptr;
    }
    stillFilled.push_back(memory ? blocksStillFilled(*memory, blockLog2) : std::vector<int>{});
    if (!memory) {
      incomplete = true;
    } else if (suspects) {
      // Still the fill where the first pass's fill was: never decoded.
      const std::vector<int> before = index < suspects->size() ? (*suspects)[index] : std::vector<int>{};
      for (int block : stillFilled.back()) {
        incomplete = incomplete || std::binary_search(before.begin(), before.end(), block);
      }
    }
    if (!incomplete && (suspects || stillFilled.back().empty())) {
      HevcPicture picture;
      picture.chromaFormat = int(de265_get_chroma_format(image));
      const int planes = picture.chromaFormat == de265_chroma_mono ? 1 : 3;
      picture.bitsPerSample = de265_get_bits_per_pixel(image, 0);
      for (int c = 0; c < planes; ++c) {
        if (de265_get_bits_per_pixel(image, c) != picture.bitsPerSample) picture.bitsPerSample = 0;
        picture.planes[c] = de265_get_image_plane(image, c, &picture.strides[c]);
        picture.planeWidths[c] = de265_get_image_width(image, c);
        picture.planeHeights[c] = de265_get_image_height(image, c);
      }
      picture.width = picture.planeWidths[0];
      picture.height = picture.planeHeights[0];
      picture.signal.fullRange = de265_get_image_full_range_flag(image) != 0;
      picture.signal.primaries = de265_get_image_colour_primaries(image);
      picture.signal.transfer = de265_get_image_transfer_characteristics(image);
      picture.signal.matrix = de265_get_image_matrix_coefficients(image);
      refused = refused || !(picture.width > 0 && picture.height > 0 && take(picture));
    }
    de265_release_next_picture(context.get());
  } while (more);

  // libde265 conceals what it cannot decode and says so only as a warning: a picture
  // with such a warning is partly invented. Two say only how many threads it could use.
  bool warned = false;
  for (de265_error warning; (warning = de265_get_warning(context.get())) != DE265_OK;) {
    warned = warned || (warning != DE265_WARNING_NO_WPP_CANNOT_USE_MULTITHREADING &&
                        warning != DE265_WARNING_NUMBER_OF_THREADS_LIMITED_TO_MAXIMUM);
  }
  if (failed || warned || incomplete || stillFilled.empty()) return HevcOutcome::damaged;
  if (stillFilled.size() > 1 || refused) return HevcOutcome::unusual;
  return HevcOutcome::decoded;
}

}  // namespace platform::heif
