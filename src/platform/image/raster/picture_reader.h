// GIF, BMP and WebP in memory through Leptonica, for the raster module's table
// (raster_module.h says what the call does); run-length BMPs and animated WebPs go to
// their own readers.
#pragma once
#include "platform/image/raster/raster_module.h"

namespace platform::raster {

int decodePicture(const uint8_t* bytes, size_t size, int64_t maxPixels, KorvaneRasterPixels* pixels);

}  // namespace platform::raster
