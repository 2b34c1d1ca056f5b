/*
 * Turns a GIF, BMP or WebP held in memory into packed 8-bit RGB or RGBA samples. Run-length BMPs
 * and animated WebPs go to their own decoders first; for the rest the header is checked, then
 * Leptonica decodes, widens to 32 bits and the words are unpacked.
 */
#include "platform/image/raster/picture_reader.h"

#include <leptonica/allheaders.h>

#include <cstdlib>
#include <memory>

#include "platform/image/raster/bmp_rle_reader.h"
#include "platform/image/raster/webp_animation_reader.h"

namespace platform::raster {

namespace {

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

}  // namespace

// The record is emptied first, so a failure here leaves no pointer in it; on success the caller
// owns the samples.
int decodePicture(const uint8_t* bytes, size_t size, int64_t maxPixels, KorvaneRasterPixels* pixels) {
  *pixels = KorvaneRasterPixels{};
  // Two kinds Leptonica refuses have readers of their own.
  if (isRunLengthBmp(bytes, size)) return decodeRunLengthBmp(bytes, size, maxPixels, pixels);
  if (isWebpAnimation(bytes, size)) return decodeWebpAnimation(bytes, size, maxPixels, pixels);
  try {
    l_int32 format = 0, width = 0, height = 0, bits = 0, samplesPerPixel = 0, colormap = 0;
    if (pixReadHeaderMem(bytes, size, &format, &width, &height, &bits, &samplesPerPixel, &colormap) != 0)
      return KORVANE_RASTER_FAILED;
    if (format != IFF_GIF && format != IFF_BMP && format != IFF_WEBP) return KORVANE_RASTER_FAILED;
    if (width < 1 || height < 1) return KORVANE_RASTER_FAILED;
    // Dividing avoids an overflowing product, and height is at least 1 here: with maxPixels 100
    // and height 30 the limit is 3, so width 4 is refused before the full decode.
    if (width > maxPixels / height) return KORVANE_RASTER_TOO_LARGE;
    PixPtr read(pixReadMem(bytes, size));
    // The header's dimensions size the buffer and bound the loops below, so the decoded picture
    // must match them.
    if (!read || pixGetWidth(read.get()) != width || pixGetHeight(read.get()) != height) return KORVANE_RASTER_FAILED;
    // Judged before the conversion, which gives 32 bits whatever the source depth.
    const bool alpha = pixGetSpp(read.get()) == 4 && pixGetDepth(read.get()) == 32;
    PixPtr rgb(pixConvertTo32(read.get()));
    if (!rgb) return KORVANE_RASTER_FAILED;
    const int components = alpha ? 4 : 3;
    const auto count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Must be malloc: releasePixels in the module's table hands this to free.
    auto* samples = static_cast<uint8_t*>(std::malloc(count * components));
    if (!samples) return KORVANE_RASTER_FAILED;
    const l_int32 wordsPerLine = pixGetWpl(rgb.get());
    const l_uint32* data = pixGetData(rgb.get());
    uint8_t* out = samples;
    for (l_int32 y = 0; y < height; ++y) {
      const l_uint32* line = data + static_cast<size_t>(y) * wordsPerLine;
      for (l_int32 x = 0; x < width; ++x) {
        // Leptonica keeps a pixel as one word: red, green, blue, alpha from the top byte.
        const l_uint32 word = line[x];
        *out++ = static_cast<uint8_t>(word >> 24);
        *out++ = static_cast<uint8_t>(word >> 16);
        *out++ = static_cast<uint8_t>(word >> 8);
        if (alpha) *out++ = static_cast<uint8_t>(word);
      }
    }
    pixels->width = width;
    pixels->height = height;
    pixels->components = components;
    pixels->samples = samples;
    return KORVANE_RASTER_OK;
  } catch (...) {
    return KORVANE_RASTER_FAILED;
  }
}

}  // namespace platform::raster
