// The EXIF orientations 1 to 8 as exact pixel moves. Header-only: the HEIC module uses
// it as well as the executable, and a module cannot call into the executable.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

struct PixelPosition {
  std::size_t column;
  std::size_t line;
};

// Where the stored pixel (x, y) of a width x height frame stands in the upright frame;
// a value outside 1 to 8 is treated as 1.
constexpr PixelPosition uprightPosition(std::int64_t orientation, std::size_t x, std::size_t y, std::size_t width,
                                        std::size_t height) {
  switch (orientation) {
    case 2: return {width - 1 - x, y};
    case 3: return {width - 1 - x, height - 1 - y};
    case 4: return {x, height - 1 - y};
    case 5: return {y, x};
    case 6: return {height - 1 - y, x};
    case 7: return {height - 1 - y, width - 1 - x};
    case 8: return {y, width - 1 - x};
    default: return {x, y};
  }
}

// Copies a block of stored pixels, `bytes` bytes each, rows `blockStride` bytes apart,
// whose top-left pixel is the stored pixel (x0, y0) of a width x height frame, to its
// place in `upright`, that frame turned by the orientation (rows packed). Visited in
// 64-pixel squares, so that the writes of the turning orientations stay within a few
// cache lines.
template <std::size_t bytes>
void placeUpright(const std::uint8_t* block, std::size_t blockStride, std::size_t x0, std::size_t y0,
                  std::size_t blockWidth, std::size_t blockHeight, std::size_t width, std::size_t height,
                  std::int64_t orientation, std::uint8_t* upright) {
  constexpr std::size_t square = 64;
  const std::size_t uprightWidth = orientation >= 5 && orientation <= 8 ? height : width;
  const auto offset = [&](std::size_t x, std::size_t y) {
    const auto [column, line] = uprightPosition(orientation, x, y, width, height);
    return static_cast<std::ptrdiff_t>(line * uprightWidth + column);
  };
  // Along a stored row the upright place moves by the same number of pixels each step.
  const std::ptrdiff_t step = width > 1 ? offset(1, 0) - offset(0, 0) : 0;
  for (std::size_t sy = 0; sy < blockHeight; sy += square) {
    for (std::size_t sx = 0; sx < blockWidth; sx += square) {
      const std::size_t yEnd = std::min(blockHeight, sy + square), xEnd = std::min(blockWidth, sx + square);
      for (std::size_t y = sy; y < yEnd; ++y) {
        const std::uint8_t* in = block + y * blockStride + sx * bytes;
        std::ptrdiff_t at = offset(x0 + sx, y0 + y);
        for (std::size_t x = sx; x < xEnd; ++x, at += step, in += bytes) {
          std::memcpy(upright + at * static_cast<std::ptrdiff_t>(bytes), in, bytes);
        }
      }
    }
  }
}

}  // namespace platform
