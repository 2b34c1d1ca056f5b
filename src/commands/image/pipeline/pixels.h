// Upright pixels by exact moves, the canonical "rgba8-srgb" digest, and the facts of
// an opened image.
#pragma once
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "commands/image/core/facts.h"
#include "commands/image/pipeline/open_image.h"
#include "platform/image/color.h"
#include "platform/image/image_source.h"

namespace commands {

// Frame 0 as decoded, once: a second call decodes again. Stored, or already upright
// when openImage let the decoder turn it (appliedOrientation).
platform::DecodedImage storedFrame(OpenedImage& opened);

// Frame 0 moved pixel by pixel into the orientation's upright frame; no resampling.
platform::DecodedImage orientedImage(OpenedImage& opened);
// The same for a frame already decoded from `opened`, left as it is when the decoder
// turned it already.
platform::DecodedImage upright(platform::DecodedImage stored, const OpenedImage& opened);

// Pure move of stored pixels for an orientation 1 to 8.
platform::DecodedImage applyOrientation(const platform::DecodedImage& stored, std::int64_t orientation);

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

// The facts of an opened image, its pixels decoded (and oriented when asked) unless
// decodedImage gives them. knownDigest, when given, is the canonical digest of those
// pixels, already established; it is used instead of converting and hashing again.
// color is passed on to canonicalPixelDigest.
ImageFacts factsForOpenedImage(OpenedImage& opened, bool applyOrientation,
                               const platform::DecodedImage* decodedImage = nullptr,
                               const std::string* knownDigest = nullptr, const CanonicalColor* color = nullptr);

}  // namespace commands
