// TIFF pixels through the raster module's libtiff, from bytes in memory.
#include "platform/image/container_header.h"
#include "platform/image/raster.h"

namespace platform {

std::optional<DecodedImage> decodeTiff(const ByteReader& reader, std::int64_t maxPixels) {
  RasterTiff tiff(reader);
  if (!tiff.table()) return std::nullopt;
  return decodeThroughRaster(maxPixels, [&](const KorvaneRasterTable& raster, std::int64_t bound,
                                            KorvaneRasterPixels* pixels) {
    return raster.tiffDecode(tiff.get(), bound, pixels);
  });
}

}  // namespace platform
