// Frame 0 of an opened image, stored or moved upright by exact moves.
#pragma once
#include <cstdint>

#include "commands/image/pipeline/open_image.h"
#include "platform/pixels.h"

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

}  // namespace commands
