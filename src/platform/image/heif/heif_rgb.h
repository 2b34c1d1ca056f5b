// libheif's YCbCr planes to interleaved 8-bit RGB with libyuv, giving what libheif's own
// conversion gives (within one level of rounding) in a fraction of its time. Only the
// cases libyuv reproduces are taken; for any other the caller lets libheif convert.
#pragma once
#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvane::heif {

enum class RgbMatrix { bt601, bt709, bt2020 };

struct RgbConversion {
  heif_chroma chroma;  // heif_chroma_420, _422 or _444
  RgbMatrix matrix;
  bool fullRange;
};

// The conversion libheif applies to 8-bit planes of this chroma whose colour is stated
// with these nclx matrix coefficients and range, when libyuv can do the same; nothing
// otherwise.
std::optional<RgbConversion> rgbConversionFor(heif_chroma chroma, int matrixCoefficients, bool fullRange);

// Converts the Y, Cb and Cr planes of a decoded image into width * height R, G, B
// triplets, rows `stride` bytes apart. False when the image does not have the planes
// the conversion expects.
bool convertToRgb(const heif_image* image, const RgbConversion& conversion, std::int64_t width, std::int64_t height,
                  std::uint8_t* rgb, std::size_t stride);

}  // namespace korvane::heif
