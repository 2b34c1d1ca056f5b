/*
 * Names a file's container from its first bytes by testing one signature after another; the first
 * match wins and Container::none means nothing fitted. Each test checks the prefix length before
 * it reads, so a short or empty prefix only loses the formats whose signature needs more bytes. An
 * ftyp box without a fitting brand falls through to the later tests.
 */
#include "platform/image/container.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"

namespace platform {

Container sniffContainer(std::span<const std::uint8_t> prefix) {
  if (prefix.size() >= 3 && prefix[0] == 0xFF && prefix[1] == 0xD8 && prefix[2] == 0xFF) return Container::jpeg;
  if (prefix.size() >= 8 && std::memcmp(prefix.data(), pngSignature, 8) == 0) return Container::png;
  if (prefix.size() >= 12 && std::memcmp(prefix.data() + 4, "ftyp", 4) == 0) {
    // Brands of HEVC-coded HEIF; the module still checks the coded items.
    static constexpr const char* heicBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"};
    const std::uint32_t boxSize = base::bigEndian32(prefix.data());
    // A declared size below 16 has no room for compatible brands, so only the major brand at 8
    // counts. With a box size of 28 and enough bytes, the loop below reads brands at 16, 20 and
    // 24, stepping over the minor version at 12.
    const std::size_t end = std::min<std::size_t>(prefix.size(), boxSize < 16 ? 12 : boxSize);
    bool av1 = false;
    bool hevc = false;
    bool mif = false;
    auto brand = [&](std::size_t at) {
      const char* b = reinterpret_cast<const char*>(prefix.data() + at);
      for (const char* heic : heicBrands) hevc = hevc || std::memcmp(b, heic, 4) == 0;
      av1 = av1 || std::memcmp(b, "avif", 4) == 0 || std::memcmp(b, "avis", 4) == 0;
      mif = mif || std::memcmp(b, "mif1", 4) == 0 || std::memcmp(b, "msf1", 4) == 0;
    };
    brand(8);
    for (std::size_t at = 16; at + 4 <= end; at += 4) brand(at);
    // Three letters cover both "avif" and "avis": an AV1 major brand outweighs an HEVC brand
    // further down the list.
    const bool majorIsAV1 = std::memcmp(prefix.data() + 8, "avi", 3) == 0;
    if (hevc && !majorIsAV1) return Container::heic;
    if (mif && !av1) return Container::heic;  // generic HEIF: the module decides by its items
  }
  const bool tiffLittle = prefix.size() >= 4 && prefix[0] == 'I' && prefix[1] == 'I' && (prefix[2] == 42 || prefix[2] == 43) && prefix[3] == 0;
  const bool tiffBig = prefix.size() >= 4 && prefix[0] == 'M' && prefix[1] == 'M' && prefix[2] == 0 && (prefix[3] == 42 || prefix[3] == 43);
  if (tiffLittle || tiffBig) return Container::tiff;  // classic or BigTIFF, either byte order
  if (prefix.size() >= 6 && (std::memcmp(prefix.data(), "GIF87a", 6) == 0 || std::memcmp(prefix.data(), "GIF89a", 6) == 0))
    return Container::gif;
  // "BM" and a DIB header whose size is one of the known ones.
  if (prefix.size() >= 18 && prefix[0] == 'B' && prefix[1] == 'M') {
    // The DIB header follows the 14-byte BMP file header and starts with its own size.
    const std::uint32_t dib = base::littleEndian32(prefix.data() + 14);
    if (dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124) return Container::bmp;
  }
  if (prefix.size() >= 12 && std::memcmp(prefix.data(), "RIFF", 4) == 0 && std::memcmp(prefix.data() + 8, "WEBP", 4) == 0)
    return Container::webp;
  return Container::none;
}

}  // namespace platform
