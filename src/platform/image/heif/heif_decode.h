// The primary image's pixels: the decode weighed first (heif_decode_work.h), then done
// by libde265 directly where that gives libheif's bytes (heif_direct_decode.h), else by
// libheif (heif_libheif_decode.h), and the colour the file declares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/image/heif/heif_file.h"

namespace platform::heif {

// What a KorvaneHeifPixels record holds of the module's (its `internal`).
struct OwnedPixels {
  ImagePointer image;                         // holds the samples when they are used in place
  std::unique_ptr<std::uint8_t[]> samples;    // else the module's copy, never zero-filled first
  std::vector<std::uint8_t> icc;
};

// Where `bytes` of samples go: the caller's memory when it gives some, else the
// module's (in `owned`). Null when the caller refuses them.
std::uint8_t* sampleMemory(KorvaneHeifPixels& pixels, OwnedPixels& owned, std::size_t bytes);

// KorvaneHeifTable::decodePrimary and releasePixels.
int decodePrimary(const KorvaneByteReader* reader, int64_t maxPixels, KorvaneHeifPixels* pixels);
void releasePixels(KorvaneHeifPixels* pixels);

}  // namespace platform::heif
