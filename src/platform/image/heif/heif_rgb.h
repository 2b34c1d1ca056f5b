// Coded 8-bit YCbCr planes to interleaved RGB exactly as libheif 1.15 converts them
// (its planar YCbCr-to-RGB step: single-precision products and sums in a fixed order,
// each chroma sample used as it is for the pixels it covers), so that a picture decoded
// here has the bytes, and the canonical digest, that libheif's own RGB gives it.
//
// Built without floating-point contraction (CMakeLists.txt): a fused multiply-add
// would round differently from libheif's build.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform::heif {

// libheif's coefficients for one matrix, and the range the samples are coded in.
struct YcbcrToRgb {
  bool fullRange = true;
  float redCr = 0, greenCb = 0, greenCr = 0, blueCb = 0;
};

// The conversion libheif applies to planes described by these nclx matrix coefficients
// and range. Nothing for the matrices it treats otherwise (0 identity, 8 YCgCo, 12 and
// 13 derived from the primaries) or does not know: libheif converts those itself.
std::optional<YcbcrToRgb> libheifYcbcrToRgb(int matrixCoefficients, bool fullRange);

struct YcbcrPlanes {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* cb = nullptr;
  const std::uint8_t* cr = nullptr;
  std::ptrdiff_t yStride = 0, cbStride = 0, crStride = 0;
  int chromaShiftX = 0;  // 1 where chroma is halved across (4:2:0, 4:2:2)
  int chromaShiftY = 0;  // 1 where chroma is halved down (4:2:0)
};

// Writes the top-left width x height pixels of the planes as R, G, B triplets, rows
// `stride` bytes apart.
void convertYcbcr(const YcbcrPlanes& planes, const YcbcrToRgb& conversion, int width, int height, std::uint8_t* rgb,
                  std::size_t stride);

}  // namespace platform::heif
