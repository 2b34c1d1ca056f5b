#include "platform/image/heif/heif_rgb.h"

#include <libyuv/convert_argb.h>

#include <climits>
#include <cmath>
#include <cstddef>

namespace korvane::heif {

namespace {

// libyuv's constants for planes given as Y, Cr, Cb: its "RGB24" is B, G, R in memory,
// and swapping the chroma planes with the mirrored matrix gives R, G, B.
const libyuv::YuvConstants* swappedConstants(RgbMatrix matrix, bool fullRange) {
  switch (matrix) {
    case RgbMatrix::bt601: return fullRange ? &libyuv::kYvuJPEGConstants : &libyuv::kYvuI601Constants;
    case RgbMatrix::bt709: return fullRange ? &libyuv::kYvuF709Constants : &libyuv::kYvuH709Constants;
    case RgbMatrix::bt2020: return fullRange ? &libyuv::kYvuV2020Constants : &libyuv::kYvu2020Constants;
  }
  return nullptr;
}

// Luma weights of the matrices.
struct LumaWeights {
  double red, blue;
};
LumaWeights weightsOf(RgbMatrix matrix) {
  switch (matrix) {
    case RgbMatrix::bt709: return {0.2126, 0.0722};
    case RgbMatrix::bt2020: return {0.2627, 0.0593};
    case RgbMatrix::bt601: break;
  }
  return {0.299, 0.114};
}

// Full-range 4:2:0 with libheif's own arithmetic (single-precision products rounded to
// the nearest level, the chroma of each 2 x 2 block taken as it is): bit for bit what
// libheif gives for the pictures phones take, where libyuv's 6-bit coefficients are off
// by two now and then.
void convertFullRange420(const std::uint8_t* y, int yStride, const std::uint8_t* cb, int cbStride,
                         const std::uint8_t* cr, int crStride, RgbMatrix matrix, int width, int height,
                         std::uint8_t* rgb, std::size_t stride) {
  const LumaWeights k = weightsOf(matrix);
  const float green = float(1 - k.red - k.blue);
  const float rCr = float(2 * (1 - k.red));
  const float gCb = float(-2 * k.blue * (1 - k.blue)) / green;
  const float gCr = float(-2 * k.red * (1 - k.red)) / green;
  const float bCb = float(2 * (1 - k.blue));
  const auto level = [](float value) {
    const long rounded = std::lround(value);
    return std::uint8_t(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
  };
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* luma = y + std::ptrdiff_t(row) * yStride;
    const std::uint8_t* blue = cb + std::ptrdiff_t(row / 2) * cbStride;
    const std::uint8_t* red = cr + std::ptrdiff_t(row / 2) * crStride;
    std::uint8_t* out = rgb + std::size_t(row) * stride;
    for (int x = 0; x < width; ++x) {
      const float b = float(blue[x / 2] - 128), r = float(red[x / 2] - 128), l = float(luma[x]);
      out[3 * x] = level(l + rCr * r);
      out[3 * x + 1] = level(l + gCb * b + gCr * r);
      out[3 * x + 2] = level(l + bCb * b);
    }
  }
}

}  // namespace

std::optional<RgbConversion> rgbConversionFor(heif_chroma chroma, int matrixCoefficients, bool fullRange) {
  if (chroma != heif_chroma_420 && chroma != heif_chroma_422 && chroma != heif_chroma_444) return std::nullopt;
  switch (matrixCoefficients) {
    case heif_matrix_coefficients_ITU_R_BT_709_5:
      return RgbConversion{chroma, RgbMatrix::bt709, fullRange};
    case heif_matrix_coefficients_unspecified:  // libheif's default matrix, phones state no other
    case heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G:
    case heif_matrix_coefficients_ITU_R_BT_601_6:
      return RgbConversion{chroma, RgbMatrix::bt601, fullRange};
    case heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance:
      return RgbConversion{chroma, RgbMatrix::bt2020, fullRange};
    default:
      // G, B and R coded as they are come from libheif as RGB planes; derived or
      // unspecified matrices take libheif's own arithmetic.
      return std::nullopt;
  }
}

bool convertToRgb(const heif_image* image, const RgbConversion& conversion, std::int64_t width, std::int64_t height,
                  std::uint8_t* rgb, std::size_t stride) {
  if (width <= 0 || height <= 0 || width > INT_MAX / 3 || height > INT_MAX || stride > INT_MAX) return false;
  const int chromaWidth = conversion.chroma == heif_chroma_444 ? int(width) : int((width + 1) / 2);
  const int chromaHeight = conversion.chroma == heif_chroma_420 ? int((height + 1) / 2) : int(height);
  const auto plane = [&](heif_channel channel, int expectedWidth, int expectedHeight, int& planeStride) {
    if (heif_image_get_width(image, channel) < expectedWidth || heif_image_get_height(image, channel) < expectedHeight ||
        heif_image_get_bits_per_pixel_range(image, channel) != 8) {
      return static_cast<const std::uint8_t*>(nullptr);
    }
    return heif_image_get_plane_readonly(image, channel, &planeStride);
  };
  int yStride = 0, cbStride = 0, crStride = 0;
  const std::uint8_t* y = plane(heif_channel_Y, int(width), int(height), yStride);
  const std::uint8_t* cb = plane(heif_channel_Cb, chromaWidth, chromaHeight, cbStride);
  const std::uint8_t* cr = plane(heif_channel_Cr, chromaWidth, chromaHeight, crStride);
  if (heif_image_get_chroma_format(image) != conversion.chroma || !y || !cb || !cr ||
      heif_image_get_width(image, heif_channel_Y) != width || heif_image_get_height(image, heif_channel_Y) != height) {
    return false;
  }

  const int w = int(width), h = int(height), out = int(stride);
  const libyuv::YuvConstants* constants = swappedConstants(conversion.matrix, conversion.fullRange);
  switch (conversion.chroma) {
    case heif_chroma_420:
      if (conversion.fullRange) {
        convertFullRange420(y, yStride, cb, cbStride, cr, crStride, conversion.matrix, w, h, rgb, stride);
        return true;
      }
      return libyuv::I420ToRGB24Matrix(y, yStride, cr, crStride, cb, cbStride, rgb, out, constants, w, h) == 0;
    case heif_chroma_422:
      return libyuv::I422ToRGB24Matrix(y, yStride, cr, crStride, cb, cbStride, rgb, out, constants, w, h) == 0;
    case heif_chroma_444:
      return libyuv::I444ToRGB24Matrix(y, yStride, cr, crStride, cb, cbStride, rgb, out, constants, w, h) == 0;
    default:
      return false;
  }
}

}  // namespace korvane::heif
