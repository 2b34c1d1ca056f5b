// Frame-0 decoders over whole encoded files, silent and without exit() on bad data.
// Data the library could decode only by inventing pixels (truncated, corrupt, failing
// a checksum) gives nothing, with *damaged set when damaged is given.
#pragma once
#include <optional>
#include <span>

#include "platform/pixels.h"

namespace platform {

std::optional<DecodedImage> decodeJpeg(std::span<const std::uint8_t> data, std::int64_t maxPixels,
                                       bool* damaged = nullptr);
std::optional<DecodedImage> decodePng(std::span<const std::uint8_t> data, std::int64_t maxPixels,
                                      bool* damaged = nullptr);

}  // namespace platform
