// The memory behind a decoded KorvaneHeifPixels record: the caller's, or the module's
// own, held in the record's `internal` until it is released.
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

}  // namespace platform::heif
