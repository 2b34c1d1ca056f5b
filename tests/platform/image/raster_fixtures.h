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

// A BMP with a 40-byte info header: palette entries blue, green, red, 0; compression 0
// (rows as stored, bottom-up, each padded to 4 bytes), 1 (RLE8) or 2 (RLE4).
inline Bytes bmp(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t compression,
                 const Bytes& palette, const Bytes& data) {
  const auto dataAt = static_cast<std::uint32_t>(54 + palette.size());
  const auto dataSize = static_cast<std::uint32_t>(data.size());
  return joined({text("BM"), littleEndian(dataAt + dataSize, 4), littleEndian(0, 4), littleEndian(dataAt, 4),
                 littleEndian(40, 4), littleEndian(static_cast<std::uint32_t>(width), 4),
                 littleEndian(static_cast<std::uint32_t>(height), 4), littleEndian(1, 2), littleEndian(bits, 2),
                 littleEndian(compression, 4), littleEndian(dataSize, 4), littleEndian(2835, 4), littleEndian(2835, 4),
                 littleEndian(static_cast<std::uint32_t>(palette.size() / 4), 4), littleEndian(0, 4), palette, data});
}

// The image chunk (VP8 or VP8L, all that follows the RIFF header) of a simple still
// WebP as each of the frames of an animation: an extended header with the animation
// flag, ANIM, then one ANMF per frame drawn at (x, y), both even, on a canvas of the
// given size, or of the frame's own when it is 0.
inline Bytes webpAnimationOf(const Bytes& still, int frames = 1, std::uint32_t canvasWidth = 0,
                             std::uint32_t canvasHeight = 0, std::uint32_t x = 0, std::uint32_t y = 0) {
  const Bytes chunk(still.begin() + 12, still.end());
  const std::uint8_t* payload = chunk.data() + 8;
  std::uint32_t width = 0, height = 0;
  if (std::memcmp(chunk.data(), "VP8L", 4) == 0) {
    const std::uint32_t bits = payload[1] | payload[2] << 8 | payload[3] << 16 | std::uint32_t{payload[4]} << 24;
    width = (bits & 0x3FFF) + 1;
    height = (bits >> 14 & 0x3FFF) + 1;
  } else {
    width = (payload[6] | payload[7] << 8) & 0x3FFF;
    height = (payload[8] | payload[9] << 8) & 0x3FFF;
  }
  if (canvasWidth == 0) {
    canvasWidth = width;
    canvasHeight = height;
  }
  // Offsets are stored halved; 100 ms on screen, blended over nothing.
  const Bytes frame = joined({littleEndian(x / 2, 3), littleEndian(y / 2, 3), littleEndian(width - 1, 3),
                              littleEndian(height - 1, 3), littleEndian(100, 3), {0}, chunk});
  const Bytes anmf = joined({text("ANMF"), littleEndian(static_cast<std::uint32_t>(frame.size()), 4), frame,
                             Bytes(frame.size() % 2, 0)});
  constexpr std::uint8_t animationAndAlpha = 0x12;
  Bytes body = joined({text("WEBPVP8X"), littleEndian(10, 4), {animationAndAlpha, 0, 0, 0},
                       littleEndian(canvasWidth - 1, 3), littleEndian(canvasHeight - 1, 3), text("ANIM"),
                       littleEndian(6, 4), littleEndian(0xFFFFFFFF, 4), littleEndian(0, 2)});
  for (int i = 0; i < frames; ++i) body.insert(body.end(), anmf.begin(), anmf.end());
  return joined({text("RIFF"), littleEndian(static_cast<std::uint32_t>(body.size()), 4), body});
}

}  // namespace raster_fixtures
