// korvane-raster.so: the table of raster_module.h over tiff_reader.h and picture_reader.h.
// No exception and no message leaves the module: libtiff and Leptonica write to
// handlers that drop.
#include <leptonica/allheaders.h>
#include <tiffio.h>

#include <cstdlib>

#include "platform/image/raster/picture_reader.h"
#include "platform/image/raster/raster_module.h"
#include "platform/image/raster/tiff_reader.h"

namespace platform::raster {
namespace {

void releasePixels(KorvaneRasterPixels* pixels) {
  std::free(pixels->samples);
  *pixels = KorvaneRasterPixels{};
}

void dropLeptonicaMessage(const char*) {}

const KorvaneRasterTable table = {
    KORVANE_RASTER_TABLE_VERSION, openTiff,   closeTiff,     tiffFrameCount,
    tiffFrameSize,                tiffDecode, decodePicture, releasePixels,
};

}  // namespace
}  // namespace platform::raster

extern "C" __attribute__((visibility("default"))) const void* korvane_module_entry() {
  // Leptonica and libtiff print to standard error by default.
  setMsgSeverity(L_SEVERITY_NONE);
  leptSetStderrHandler(platform::raster::dropLeptonicaMessage);
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  return &platform::raster::table;
}
