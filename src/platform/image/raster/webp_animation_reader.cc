/*
 * Copies the first frame of an animated WebP out of libwebp's animation decoder as RGBA.
 * isWebpAnimation looks only at the header, and decodeWebpAnimation repeats that test, so it
 * doesn't depend on the other having been called. The header's size is checked against the pixel
 * limit, then against the decoder's own canvas, before anything is copied.
 */
#include "platform/image/raster/webp_animation_reader.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::raster {

namespace {

// Lets unique_ptr free the decoder on every return path.
struct AnimationDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

}  // namespace

bool isWebpAnimation(const uint8_t* bytes, size_t size) {
  WebPBitstreamFeatures features;
  return WebPGetFeatures(bytes, size, &features) == VP8_STATUS_OK && features.has_animation;
}

int decodeWebpAnimation(const uint8_t* bytes, size_t size, int64_t maxPixels, KorvaneRasterPixels* pixels) {
  *pixels = KorvaneRasterPixels{};
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes, size, &features) != VP8_STATUS_OK || !features.has_animation) return KORVANE_RASTER_FAILED;
  const int64_t width = features.width, height = features.height;
  if (width < 1 || height < 1) return KORVANE_RASTER_FAILED;
  // The decoder allocates its canvases as it is made: the bound comes first.
  if (width > maxPixels / height) return KORVANE_RASTER_TOO_LARGE;

  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return KORVANE_RASTER_FAILED;
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // Only points at the caller's bytes, which must stay in place while the decoder lives.
  const WebPData data = {bytes, size};
  std::unique_ptr<WebPAnimDecoder, AnimationDeleter> decoder(WebPAnimDecoderNew(&data, &options));
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) return KORVANE_RASTER_FAILED;
  // The copy below is sized from the header, so the decoder's canvas has to match it exactly.
  if (info.canvas_width != width || info.canvas_height != height || info.frame_count < 1) return KORVANE_RASTER_FAILED;
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  // The canvas belongs to the decoder and goes with it, hence the copy into samples.
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || !canvas) return KORVANE_RASTER_FAILED;

  const size_t bytesOut = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  auto* samples = static_cast<uint8_t*>(std::malloc(bytesOut));
  if (!samples) return KORVANE_RASTER_FAILED;
  std::memcpy(samples, canvas, bytesOut);
  pixels->width = width;
  pixels->height = height;
  pixels->components = 4;
  // premultiplied keeps the 0 from the reset above, matching MODE_RGBA's straight alpha.
  pixels->samples = samples;
  return KORVANE_RASTER_OK;
}

}  // namespace platform::raster
