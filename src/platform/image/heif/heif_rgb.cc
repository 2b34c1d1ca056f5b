/*
 * Turns coded YCbCr planes into RGB in two steps: libheifYcbcrToRgb picks the coefficients for a
 * matrix number, or declines it, and convertYcbcr applies them to each pixel. The results must
 * match libheif bit for bit, so the order and precision of the arithmetic are part of the
 * contract, and an algebraically equal rewrite can change output bytes.
 */
#include "platform/image/heif/heif_rgb.h"

namespace platform::heif {

namespace {

// The luma weights libheif knows by matrix number; none (0, 0) for the others.
struct LumaWeights {
  float red = 0, blue = 0;
};
LumaWeights weightsOf(int matrix) {
  switch (matrix) {
    case 1: return {0.2126f, 0.0722f};
    case 4: return {0.30f, 0.11f};
    case 5: case 6: return {0.299f, 0.114f};
    case 7: return {0.212f, 0.087f};
    case 9: case 10: return {0.2627f, 0.0593f};
    default: return {};
  }
}

// libheif's rounding: a half added in single precision, then truncated.
inline std::uint8_t level(float value) {
  // 254.5 becomes 255 and -3.2 becomes -2, which the clamp then raises to 0.
  const long rounded = static_cast<long>(value + 0.5f);
  return static_cast<std::uint8_t>(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
}

// Range and horizontal shift are template parameters, so the inner loop does not test them for
// each pixel.
template <int shiftX, bool fullRange>
void convertRows(const YcbcrPlanes& p, const YcbcrToRgb& k, int width, int height, std::uint8_t* rgb,
                 std::size_t stride) {
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* luma = p.y + std::ptrdiff_t(row) * p.yStride;
    const std::uint8_t* blue = p.cb + std::ptrdiff_t(row >> p.chromaShiftY) * p.cbStride;
    const std::uint8_t* red = p.cr + std::ptrdiff_t(row >> p.chromaShiftY) * p.crStride;
    std::uint8_t* out = rgb + std::size_t(row) * stride;
    for (int x = 0; x < width; ++x) {
      // With shiftX 1, pixels 4 and 5 both read chroma sample 2; an odd width needs (width + 1) /
      // 2 samples in a row.
      const int c = x >> shiftX;
      float l = float(luma[x]);
      float b = float(int(blue[c]) - 128);
      float r = float(int(red[c]) - 128);
      if constexpr (!fullRange) {
        // Luma 16 gives 0, and luma 235 gives 219 * 1.1689 = 255.99, which level() rounds to 256
        // and clamps to 255.
        l = (l - 16.0f) * 1.1689f;
        b = b * 1.1429f;
        r = r * 1.1429f;
      }
      // The sums in libheif's order: luma first, then the blue term, then the red.
      out[3 * x] = level(l + k.redCr * r);
      out[3 * x + 1] = level(l + k.greenCb * b + k.greenCr * r);
      out[3 * x + 2] = level(l + k.blueCb * b);
    }
  }
}

}  // namespace

std::optional<YcbcrToRgb> libheifYcbcrToRgb(int matrixCoefficients, bool fullRange) {
  switch (matrixCoefficients) {
    case 1: case 2: case 4: case 5: case 6: case 7: case 9: case 10: case 11: case 14:
      break;
    default:
      return std::nullopt;
  }
  YcbcrToRgb conversion;
  conversion.fullRange = fullRange;
  const LumaWeights k = weightsOf(matrixCoefficients);
  // Matrices 2, 11 and 14 pass the switch above but have no weights, so they take the defaults
  // below.
  if (k.red != 0 || k.blue != 0) {
    // Written as libheif writes them, so that every single-precision step matches.
    conversion.redCr = 2 * (-k.red + 1);
    // For matrix 1 the divisor is 0.0722 + 0.2126 - 1 = -0.7152, giving greenCb of about -0.1873
    // and greenCr of about -0.4681.
    conversion.greenCb = 2 * k.blue * (-k.blue + 1) / (k.blue + k.red - 1);
    conversion.greenCr = 2 * k.red * (-k.red + 1) / (k.blue + k.red - 1);
    conversion.blueCb = 2 * (-k.blue + 1);
  } else {
    // libheif's defaults for an unspecified or unweighted matrix: BT.601 rounded.
    conversion.redCr = 1.402f;
    conversion.greenCb = -0.344136f;
    conversion.greenCr = -0.714136f;
    conversion.blueCb = 1.772f;
  }
  return conversion;
}

void convertYcbcr(const YcbcrPlanes& planes, const YcbcrToRgb& conversion, int width, int height, std::uint8_t* rgb,
                  std::size_t stride) {
  if (planes.chromaShiftX != 0) {
    if (conversion.fullRange) return convertRows<1, true>(planes, conversion, width, height, rgb, stride);
    return convertRows<1, false>(planes, conversion, width, height, rgb, stride);
  }
  if (conversion.fullRange) return convertRows<0, true>(planes, conversion, width, height, rgb, stride);
  convertRows<0, false>(planes, conversion, width, height, rgb, stride);
}

}  // namespace platform::heif
