// GIF, BMP and WebP pixels through the raster module, from bytes in memory.
#include "platform/image/container_header.h"
#include "platform/image/raster.h"

namespace platform {

std::optional<DecodedImage> decodePicture(const ByteReader& reader, std::int64_t maxPixels) {
  const auto bytes = reader.contiguous();
  if (!bytes) return std::nullopt;
  return decodeThroughRaster(maxPixels, [&](const KorvaneRasterTable& raster, std::int64_t bound,
                                            KorvaneRasterPixels* pixels) {
    return raster.decodePicture(bytes->data(), bytes->size(), bound, pixels);
  });
}

}  // namespace platform
