// Frame-0 decoders over whole encoded files, silent and without exit() on bad data.
#pragma once
#include <optional>
#include <span>

#include "platform/image/pixels.h"

namespace platform {

std::optional<DecodedImage> decodeJpeg(std::span<const std::uint8_t> data, std::int64_t maxPixels);
std::optional<DecodedImage> decodePng(std::span<const std::uint8_t> data, std::int64_t maxPixels);

}  // namespace platform
