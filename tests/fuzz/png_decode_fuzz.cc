// The PNG reader on arbitrary bytes, three ways chosen by the first byte: as they come;
// with every chunk CRC made right, so damage reaches the inflate and the filters; and
// as rows of a small image deflated into a PNG of the writer's layout, where libpng
// must agree with whatever the reader decodes.
#include <png.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/image/decoders.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void chunk(Bytes& out, const char* type, const Bytes& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + typeAt, static_cast<uInt>(out.size() - typeAt))));
}

void fixCrcs(Bytes& file) {
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = std::uint32_t{file[at]} << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    if (length > file.size() - at - 12) return;
    const auto crc = static_cast<std::uint32_t>(crc32(0, &file[at + 4], length + 4));
    for (int i = 0; i < 4; ++i) file[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

// A PNG of the writer's layout whose deflated rows are the fuzzer's bytes.
Bytes writerLayout(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return {};
  const std::uint32_t width = 1 + data[0] % 48, height = 1 + data[1] % 48;
  const bool gray = data[2] & 1;
  uLongf deflatedSize = compressBound(static_cast<uLong>(size - 3));
  Bytes deflated(deflatedSize);
  if (compress2(deflated.data(), &deflatedSize, data + 3, static_cast<uLong>(size - 3), 1) != Z_OK) return {};
  deflated.resize(deflatedSize);
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, static_cast<std::uint8_t>(gray ? 0 : 2), 0, 0, 0});
  chunk(file, "IHDR", header);
  chunk(file, "IDAT", deflated);
  chunk(file, "IEND", {});
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  Bytes file(data + 1, data + size);
  if (mode == 1) fixCrcs(file);
  if (mode == 2) file = writerLayout(data + 1, size - 1);
  bool damaged = false;
  // A bound on pixels keeps a lying header from asking for gigabytes.
  const auto decoded = platform::decodePng(file, 1 << 20, &damaged);
  if (decoded && damaged) __builtin_trap();
  if (mode != 2 || file.empty()) return 0;

  png_image reference{};
  reference.version = PNG_IMAGE_VERSION;
  Bytes pixels;
  bool read = png_image_begin_read_from_memory(&reference, file.data(), file.size());
  if (read) {
    reference.format = decoded && decoded->components == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    pixels.resize(PNG_IMAGE_SIZE(reference));
    read = png_image_finish_read(&reference, nullptr, pixels.data(), 0, nullptr);
  }
  png_image_free(&reference);
  // Whatever the reader decodes, libpng decodes to the same samples.
  if (decoded && (!read || pixels.size() != decoded->samples.size() ||
                  std::memcmp(pixels.data(), decoded->samples.data(), pixels.size()) != 0))
    __builtin_trap();
  return 0;
}
