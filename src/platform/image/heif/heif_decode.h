// The primary image's pixels: the decode weighed first (heif_decode_work.h), then done
// by libde265 directly where that gives libheif's bytes (heif_direct_decode.h), else by
// libheif (heif_libheif_decode.h), and the colour the file declares.
#pragma once
#include <cstdint>

#include "platform/image/heif/heif_module.h"

namespace platform::heif {

// KorvaneHeifTable::decodePrimary and releasePixels.
int decodePrimary(const KorvaneByteReader* reader, int64_t maxPixels, KorvaneHeifPixels* pixels);
void releasePixels(KorvaneHeifPixels* pixels);

}  // namespace platform::heif
