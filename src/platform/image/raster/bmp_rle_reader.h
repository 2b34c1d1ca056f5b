// BMPs whose rows are run-length coded (RLE8, and RLE4 by the same scheme), which
// Leptonica does not read, for the raster module's decodePicture.
#pragma once
#include "platform/image/raster/raster_module.h"

namespace platform::raster {

// True when the bytes are a BMP whose info header names RLE8 or RLE4 compression.
bool isRunLengthBmp(const uint8_t* bytes, size_t size);

// Its pixels as RGB; as RGBA with straight alpha when escapes skip pixels, which stay
// transparent. A run or skip past its row or the frame, an index beyond the palette or
// data that ends before the bitmap does is damage: KORVANE_RASTER_FAILED.
int decodeRunLengthBmp(const uint8_t* bytes, size_t size, int64_t maxPixels, KorvaneRasterPixels* pixels);

}  // namespace platform::raster
