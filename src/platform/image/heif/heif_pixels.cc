#include "platform/image/heif/heif_pixels.h"

namespace platform::heif {

std::uint8_t* sampleMemory(KorvaneHeifPixels& pixels, OwnedPixels& owned, std::size_t bytes) {
  if (pixels.allocate) return pixels.allocate(pixels.allocateContext, bytes);
  // new[] without () leaves the bytes uninitialised: every one is written.
  owned.samples.reset(new std::uint8_t[bytes]);
  return owned.samples.get();
}

}  // namespace platform::heif
