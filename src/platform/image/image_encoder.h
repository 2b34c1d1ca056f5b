// Encoders for the conversion outputs: deterministic settings fixed here, so the same
// pixels always give the same bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pixels.h"

namespace platform {

// Dots per inch along each axis, as the encoder states them.
struct EncoderDensity {
  double x;
  double y;
};

// PNG, 8-bit gray or RGB, no interlace, with a pHYs chunk in pixels per metre
// (round(dpi / 0.0254)) when a density is given. Nothing on failure.
std::optional<std::vector<std::uint8_t>> encodePng(const DecodedImage& image,
                                                   const std::optional<EncoderDensity>& density);

// Baseline JPEG at quality 90, 4:2:0 for RGB, with a JFIF density in whole DPI when given.
std::optional<std::vector<std::uint8_t>> encodeJpeg(const DecodedImage& image,
                                                    const std::optional<EncoderDensity>& density);

}  // namespace platform
