/*
 * Gives callers the raster module's table, an owner for its open TIFF, and one route from a module
 * decoder to an image in the process's own memory. That route caps the pixel count by free memory,
 * decodes, copies, has the module release its buffer, then lays the copy over white.
 */
#include "platform/image/raster.h"

#include <algorithm>

#include "platform/module.h"
#include "platform/module_copy.h"
#include "platform/system.h"

namespace platform {

namespace {

// The module's decoders hold a picture in up to three forms at once, about 12 bytes a
// pixel, and allocate without asking us.
std::int64_t rasterPixelsThatFit() {
  constexpr std::uint64_t bytesPerPixel = 12;
  // With 1.2 GB of headroom this allows 100 million pixels.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(memoryHeadroom() / bytesPerPixel, INT64_MAX));
}

}  // namespace

const KorvaneRasterTable* rasterModule() {
  // A failed load is kept as null too, so later calls do not try again.
  static const KorvaneRasterTable* table =
      loadModuleTable<KorvaneRasterTable>(KORVANE_RASTER_MODULE_FILE, KORVANE_RASTER_TABLE_VERSION);
  return table;
}

RasterTiff::RasterTiff(const ByteReader& reader) {
  auto bytes = reader.contiguous();
  // Bytes are checked first, so a reader without contiguous ones never triggers the load from
  // here.
  if (!bytes || !(table_ = rasterModule())) return;
  tiff_ = table_->openTiff(bytes->data(), bytes->size());
}

RasterTiff::~RasterTiff() {
  if (tiff_) table_->closeTiff(tiff_);
}

std::optional<DecodedImage> decodeThroughRaster(std::int64_t maxPixels, const RasterDecode& decode) {
  const KorvaneRasterTable* table = rasterModule();
  if (!table) return std::nullopt;
  KorvaneRasterPixels pixels{};
  if (decode(*table, std::min(maxPixels, rasterPixelsThatFit()), &pixels) != KORVANE_RASTER_OK) return std::nullopt;
  const AlphaForm alpha = pixels.premultiplied ? AlphaForm::premultiplied : AlphaForm::straight;
  DecodedImage image = copyThenRelease(
      [&] { return copiedImage(pixels.width, pixels.height, pixels.components, pixels.samples); },
      [&] { table->releasePixels(&pixels); });
  compositeOverWhite(image, alpha);
  return image;
}

}  // namespace platform
