// korvane-heif.so: the HEIC table of heif_module.h over libde265 and libheif 1.15, and
// the entry the loader asks for it. Opening a file is heif_file.h, the header
// heif_header.h, the pixels heif_decode.h.
#include "platform/image/heif/heif_decode.h"
#include "platform/image/heif/heif_header.h"
#include "platform/image/heif/heif_libheif.h"
#include "platform/image/heif/heif_module.h"

namespace platform::heif {
namespace {

// The table entries: nothing may escape into the C caller.
int tableCanDecode() {
  try {
    const Libheif* lib = libheif();
    return lib && lib->heif_have_decoder_for_format(heif_compression_HEVC) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int tableReadHeader(const KorvaneByteReader* reader, KorvaneHeifHeader* header) {
  try {
    return readHeader(reader, header);
  } catch (...) {
    return KORVANE_HEIF_BROKEN;
  }
}

int tableDecodePrimary(const KorvaneByteReader* reader, int64_t maxPixels, KorvaneHeifPixels* pixels) {
  try {
    int status = decodePrimary(reader, maxPixels, pixels);
    if (status != KORVANE_HEIF_OK && pixels) releasePixels(pixels);
    return status;
  } catch (...) {
    if (pixels) releasePixels(pixels);
    return KORVANE_HEIF_BROKEN;
  }
}

const KorvaneHeifTable table = {KORVANE_HEIF_TABLE_VERSION, tableCanDecode, tableReadHeader, tableDecodePrimary,
                                releasePixels};

}  // namespace
}  // namespace platform::heif

extern "C" __attribute__((visibility("default"))) const void* korvane_module_entry() {
  return &platform::heif::table;
}
