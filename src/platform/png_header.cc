// PNG header reading: the chunks before the first image data.
#include <cstring>

#include "platform/container_header.h"
#include "platform/exif.h"

namespace platform {

namespace {

constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Bounds the walk through a file made of very many tiny chunks.
constexpr int maxChunks = 4096;
constexpr std::uint32_t maxChunkLength = 0x7FFFFFFF;
constexpr std::size_t maxExifBytes = 1 << 20;
// Turns pixels per metre into pixels per inch: 11811 per metre gives 299.9994 dpi.
constexpr double inchesPerMetre = 0.0254;

// The casts come before the shifts because a byte would otherwise be promoted to int, which cannot
// hold 0x80 << 24.
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool typeIs(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

}  // namespace

// Hops from chunk header to chunk header, reading the contents of only a few types. The first 8
// bytes are taken to be the signature, which sniffContainer compares. Without a proper IHDR the
// result has the type and a count of 1, but no properties.
ContainerHeader readPngHeader(const ByteReader& reader) {
  ContainerHeader header;
  header.type = pngTypeIdentifier;
  header.count = 1;
  std::uint8_t chunk[8];
  std::uint8_t ihdr[13];
  if (!reader.readAt(8, chunk, 8) || be32(chunk) != 13 || !typeIs(chunk + 4, "IHDR") || !reader.readAt(16, ihdr, 13))
    return header;

  const std::uint8_t bitDepth = ihdr[8];
  const std::uint8_t colorType = ihdr[9];
  Json properties{{property::pixelWidth, be32(ihdr)},
                  {property::pixelHeight, be32(ihdr + 4)},
                  {property::depth, bitDepth},
                  {property::isIndexed, colorType == 3},
                  {property::hasAlpha, colorType == 4 || colorType == 6}};
  if (colorType == 0 || colorType == 4) properties[property::colorModel] = property::colorModelGray;
  // Type 3 is indexed, but its palette entries are RGB.
  if (colorType == 2 || colorType == 3 || colorType == 6) properties[property::colorModel] = property::colorModelRGB;

  // Signature, IHDR's length and type, its data and its CRC: the next chunk starts at 33.
  std::uint64_t at = 8 + 8 + 13 + 4;
  for (int chunks = 0; chunks < maxChunks; ++chunks) {
    if (!reader.readAt(at, chunk, 8)) break;
    const std::uint32_t length = be32(chunk);
    const std::uint8_t* type = chunk + 4;
    if (length > maxChunkLength || typeIs(type, "IDAT") || typeIs(type, "IEND")) break;
    if (typeIs(type, "tRNS")) {
      // Transparency can come from this chunk although the colour type has no alpha channel.
      properties[property::hasAlpha] = true;
    } else if (typeIs(type, "acTL") && length >= 8) {
      std::uint8_t frames[4];
      // A frame count of 0 is ignored, which leaves the count at 1.
      if (reader.readAt(at + 8, frames, 4) && be32(frames) > 0) header.count = be32(frames);
    } else if (typeIs(type, "pHYs") && length == 9) {
      std::uint8_t phys[9];
      // Unit 1 is the metre; otherwise the two numbers only give the pixels' aspect ratio, so no
      // dpi is set.
      if (reader.readAt(at + 8, phys, 9) && phys[8] == 1) {
        properties[property::dpiWidth] = be32(phys) * inchesPerMetre;
        properties[property::dpiHeight] = be32(phys + 4) * inchesPerMetre;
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

// Each test checks the prefix's size before its bytes, so a short or empty prefix falls through to
// the empty string.
std::string sniffContainer(std::span<const std::uint8_t> prefix) {
  if (prefix.size() >= 3 && prefix[0] == 0xFF && prefix[1] == 0xD8 && prefix[2] == 0xFF) return jpegTypeIdentifier;
  if (prefix.size() >= 8 && std::memcmp(prefix.data(), pngSignature, 8) == 0) return pngTypeIdentifier;
  if (prefix.size() >= 12 && std::memcmp(prefix.data() + 4, "ftyp", 4) == 0) {
    // Brands of HEVC-coded HEIF; the module still checks the coded items.
    static constexpr const char* heicBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"};
    const std::uint32_t boxSize = be32(prefix.data());
    // Compatible brands run from byte 16 to the end of the box or of the prefix, whichever is
    // first. A 24-byte box has two, at 16 and 20; a size below 16 leaves the loop nothing to read.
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
    // Starts at 16 because bytes 12 to 15 hold the minor version, not a brand.
    for (std::size_t at = 16; at + 4 <= end; at += 4) brand(at);
    const bool majorIsAV1 = std::memcmp(prefix.data() + 8, "avi", 3) == 0;
    // An AV1 major brand outweighs an HEVC brand listed among the compatible ones.
    if (hevc && !majorIsAV1) return heicTypeIdentifier;
    if (mif && !av1) return heicTypeIdentifier;  // generic HEIF: the module decides by its items
  }
  return "";
}

}  // namespace platform
