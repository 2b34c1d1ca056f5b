// TIFF over bytes in memory through libtiff, for the raster module's table
// (raster_module.h says what each call does). libtiff only reads, never maps, and
// never allocates more than 1 GiB at once for one file.
#pragma once
#include "platform/image/raster/raster_module.h"

namespace platform::raster {

KorvaneTiff* openTiff(const uint8_t* bytes, size_t size);
void closeTiff(KorvaneTiff* file);
int64_t tiffFrameCount(KorvaneTiff* file);
void tiffFrameSize(KorvaneTiff* file, int64_t* width, int64_t* height);
int tiffDecode(KorvaneTiff* file, int64_t maxPixels, KorvaneRasterPixels* pixels);

}  // namespace platform::raster
