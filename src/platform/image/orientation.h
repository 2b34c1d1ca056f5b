// The EXIF orientations 1 to 8 as exact pixel moves. Header-only: the HEIC module uses
// it as well as the executable, and a module cannot call into the executable.
#pragma once
#include <cstddef>
#include <cstdint>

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

}  // namespace platform
