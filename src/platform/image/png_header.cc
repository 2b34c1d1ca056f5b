// PNG header reading: the chunks before the first image data.
#include <cstring>

#include "base/endian.h"
#include "platform/image/container_header.h"
#include "platform/image/exif.h"

namespace platform {

namespace {

// Bounds the walk, so a file made of countless tiny chunks costs at most this many steps; what was
// gathered by then is still returned.
constexpr int maxChunks = 4096;
constexpr std::uint32_t maxChunkLength = 0x7FFFFFFF;
constexpr std::size_t maxExifBytes = 1 << 20;
constexpr double inchesPerMetre = 0.0254;

bool typeIs(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

}  // namespace

ContainerHeader readPngHeader(const ByteReader& reader) {
  ContainerHeader header;
  header.container = Container::png;
  header.count = 1;
  std::uint8_t chunk[8];
  std::uint8_t ihdr[13];
  // PNG's signature takes bytes 0 to 7, so IHDR's length and type sit at 8 and its data at 16. On
  // failure the container and a count of 1 go back with no properties set.
  if (!reader.readAt(8, chunk, 8) || base::bigEndian32(chunk) != 13 || !typeIs(chunk + 4, "IHDR") || !reader.readAt(16, ihdr, 13))
    return header;

  const std::uint8_t bitDepth = ihdr[8];
  const std::uint8_t colorType = ihdr[9];
  Json properties{{property::pixelWidth, base::bigEndian32(ihdr)},
                  {property::pixelHeight, base::bigEndian32(ihdr + 4)},
                  {property::depth, bitDepth},
                  {property::isIndexed, colorType == 3},
                  {property::hasAlpha, colorType == 4 || colorType == 6}};
  if (colorType == 0 || colorType == 4) properties[property::colorModel] = property::colorModelGray;
  if (colorType == 2 || colorType == 3 || colorType == 6) properties[property::colorModel] = property::colorModelRGB;

  // Signature, IHDR's length and type, its data and its CRC: the next chunk starts at 33.
  std::uint64_t at = 8 + 8 + 13 + 4;
  for (int chunks = 0; chunks < maxChunks; ++chunks) {
    if (!reader.readAt(at, chunk, 8)) break;
    const std::uint32_t length = base::bigEndian32(chunk);
    const std::uint8_t* type = chunk + 4;
    if (length > maxChunkLength || typeIs(type, "IDAT") || typeIs(type, "IEND")) break;
    if (typeIs(type, "tRNS")) {
      // Transparency may come from this chunk even where the colour type has no alpha channel, so
      // it overrides the value set above.
      properties[property::hasAlpha] = true;
    } else if (typeIs(type, "acTL") && length >= 8) {
      std::uint8_t frames[4];
      // A frame count of zero leaves the count at 1.
      if (reader.readAt(at + 8, frames, 4) && base::bigEndian32(frames) > 0) header.count = base::bigEndian32(frames);
    } else if (typeIs(type, "pHYs") && length == 9) {
      std::uint8_t phys[9];
      // Unit 1 means pixels per metre; otherwise the values give only an aspect ratio and no dpi
      // is set. 2835 per metre becomes 2835 * 0.0254, about 72 dpi.
      if (reader.readAt(at + 8, phys, 9) && phys[8] == 1) {
        properties[property::dpiWidth] = base::bigEndian32(phys) * inchesPerMetre;
        properties[property::dpiHeight] = base::bigEndian32(phys + 4) * inchesPerMetre;
      }
    } else if (typeIs(type, "eXIf") && length <= maxExifBytes) {
      auto exif = parseExif(reader.readUpTo(at + 8, length));
      if (exif.orientation) properties[property::orientation] = *exif.orientation;
    }
    // Length, type and CRC add 12 bytes to the data: a 9-byte pHYs at 33 leads to 54. The 64-bit
    // sum cannot wrap as a 32-bit one could.
    at += 12 + static_cast<std::uint64_t>(length);
  }
  header.properties = std::move(properties);
  return header;
}

}  // namespace platform
