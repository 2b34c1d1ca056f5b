// The primary image decoded by libde265 directly (heif_hevc.h), without libheif: a
// single coded picture, or a grid of plain tiles. Each coded picture is converted
// straight into the samples with libheif's own arithmetic (heif_rgb.h): the same bytes
// as libheif's RGB, without its whole-picture planes, and tiles on several threads.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/image/heif/heif_file.h"

namespace platform::heif {

// Decodes the primary image of the stored `frame` into 8-bit RGB samples, turned by
// `orientation` (1: as stored), in memory from `sampleMemory` (frame.width *
// frame.height * 3 bytes, null when refused), on up to `threads` threads. A status,
// or nothing when the image is not one this path decodes as libheif would: libheif
// decodes it then.
std::optional<int> decodeDirectly(const KorvaneByteReader& reader, const Container& container, const StoredFrame& frame,
                                  int orientation, std::int32_t threads,
                                  const std::function<std::uint8_t*()>& sampleMemory);

}  // namespace platform::heif
