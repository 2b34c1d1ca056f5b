// The raster module (korvane-raster.so: TIFF over libtiff; GIF, BMP and WebP over
// Leptonica, run-length BMPs and WebP animations by readers of its own) as the image
// source's TIFF and picture readers use it: over a reader's bytes in memory, loaded the
// first time one of those formats is read.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/image/byte_reader.h"
#include "platform/image/raster/raster_module.h"
#include "platform/pixels.h"

namespace platform {

// The module's table, loaded once; null when it is absent or of another version.
const KorvaneRasterTable* rasterModule();

// The module's TIFF over the reader's bytes, closed on every path out.
class RasterTiff {
 public:
  explicit RasterTiff(const ByteReader& reader);
  ~RasterTiff();
  RasterTiff(const RasterTiff&) = delete;
  RasterTiff& operator=(const RasterTiff&) = delete;

  // Null when the module is absent, the bytes are not in memory or not a TIFF it reads.
  const KorvaneRasterTable* table() const { return tiff_ ? table_ : nullptr; }
  KorvaneTiff* get() const { return tiff_; }

 private:
  const KorvaneRasterTable* table_ = nullptr;
  KorvaneTiff* tiff_ = nullptr;
};

// Frame 0 as decode gives it (a call of one of the module's decoders, given the table,
// the pixel bound and the record to fill), copied into our memory and laid over white.
// The bound is maxPixels or the most the process can hold now, whichever is less.
// Nothing when the module is absent or the decoder fails.
using RasterDecode = std::function<int(const KorvaneRasterTable&, std::int64_t, KorvaneRasterPixels*)>;
std::optional<DecodedImage> decodeThroughRaster(std::int64_t maxPixels, const RasterDecode& decode);

}  // namespace platform
