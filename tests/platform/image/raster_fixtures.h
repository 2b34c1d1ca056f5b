// Little files of the raster formats built byte by byte, for the image facility's
// TIFF, GIF, BMP and WebP tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace raster_fixtures {

using Bytes = std::vector<std::uint8_t>;

inline Bytes littleEndian(std::uint32_t value, int bytes) {
  Bytes out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes text(const char* ascii) { return Bytes(ascii, ascii + std::strlen(ascii)); }

// A little-endian, uncompressed, one-strip TIFF of 8-bit RGBA samples, rows packed;
// extraSamples says what the alpha is (1 associated, 2 unassociated).
inline Bytes rgbaTiff(std::uint32_t width, std::uint32_t height, const Bytes& samples, std::uint16_t extraSamples) {
  constexpr std::uint32_t entries = 11;
  constexpr std::uint32_t bitsAt = 8 + 2 + entries * 12 + 4;
  constexpr std::uint32_t dataAt = bitsAt + 8;
  constexpr std::uint16_t shortType = 3, longType = 4;
  auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return joined({littleEndian(tag, 2), littleEndian(type, 2), littleEndian(count, 4), littleEndian(value, 4)});
  };
  const auto size = static_cast<std::uint32_t>(samples.size());
  return joined({text("II"), littleEndian(42, 2), littleEndian(8, 4), littleEndian(entries, 2),
                 entry(256, longType, 1, width), entry(257, longType, 1, height), entry(258, shortType, 4, bitsAt),
                 entry(259, shortType, 1, 1),  // no compression
                 entry(262, shortType, 1, 2),  // RGB
                 entry(273, longType, 1, dataAt), entry(277, shortType, 1, 4), entry(278, longType, 1, height),
                 entry(279, longType, 1, size), entry(284, shortType, 1, 1),  // samples interleaved
                 entry(338, shortType, 1, extraSamples), littleEndian(0, 4), littleEndian(8, 2), littleEndian(8, 2),
                 littleEndian(8, 2), littleEndian(8, 2), samples});
}

}  // namespace raster_fixtures
