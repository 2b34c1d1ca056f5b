// Animated WebPs, whose container Leptonica's WebP reader refuses, through libwebp's
// animation decoder, for the raster module's decodePicture.
#pragma once
#include "platform/image/raster/raster_module.h"

namespace platform::raster {

// True when the bytes are a WebP whose extended header announces an animation.
bool isWebpAnimation(const uint8_t* bytes, size_t size);

// The first frame as RGBA with straight alpha, on the canvas the header gives; the
// canvas outside the frame is transparent. Incomplete or damaged data fails.
int decodeWebpAnimation(const uint8_t* bytes, size_t size, int64_t maxPixels, KorvaneRasterPixels* pixels);

}  // namespace platform::raster
