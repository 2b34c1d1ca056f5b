// The canonical "rgba8-srgb" digest of decoded pixels.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/image/color.h"
#include "platform/pixels.h"

namespace commands {

// Rows converted per step of the streamed digest: 128 held 5 MB more at 12 MP, and were
// no faster.
inline constexpr std::size_t digestBandRows = 64;

// How samples of one profile and component count reach sRGB for the canonical digest.
// Building lcms2's transform costs a small picture as much as converting its pixels, so
// it is made once and handed to every digest of pixels in that profile.
struct CanonicalColor {
  std::vector<std::uint8_t> iccData;
  int components = 0;
  bool passThrough = false;  // RGB samples whose profile bytes are the sRGB profile's own
  std::unique_ptr<platform::SRGBTransform> transform;  // otherwise; null when it cannot be made

  bool serves(std::span<const std::uint8_t> icc, int samplesPerPixel) const {
    return components == samplesPerPixel && std::equal(icc.begin(), icc.end(), iccData.begin(), iccData.end());
  }
};
CanonicalColor canonicalColor(const platform::ColorProfile& profile, std::span<const std::uint8_t> iccData,
                              int components);

// SHA-256 of width and height (8 bytes each, big-endian) and the pixels converted from
// `profile` to sRGB, R G B A=255 per pixel, rows packed. Streamed: no 4-byte-per-pixel
// buffer is made. Pixels already in the sRGB profile pass unchanged. `color`, when it
// serves this profile and the image's components, is used instead of building one.
std::string canonicalPixelDigest(const platform::DecodedImage& image, const platform::ColorProfile& profile,
                                 std::span<const std::uint8_t> iccData, const CanonicalColor* color = nullptr);

}  // namespace commands
