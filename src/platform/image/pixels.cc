/*
 * Provides pixel buffers, with large ones aligned and rounded up for huge pages, and builds images
 * from raw samples.
 */
#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "platform/image/pixels.h"

namespace platform {

namespace {

constexpr std::size_t hugePageBytes = 2u << 20;
// Below this a buffer gains little from huge pages and would waste most of one.
constexpr std::size_t hugeThreshold = 8u << 20;

// Rounds up to whole huge pages: 9 MiB becomes 10 MiB.
std::size_t roundedHuge(std::size_t bytes) { return (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes; }

}  // namespace

void* allocatePixelMemory(std::size_t bytes) {
  if (bytes < hugeThreshold) {
    // malloc(0) may return null, which would look like a failure.
    void* memory = std::malloc(bytes ? bytes : 1);
    if (!memory) throw std::bad_alloc();
    return memory;
  }
  void* memory = std::aligned_alloc(hugePageBytes, roundedHuge(bytes));
  if (!memory) throw std::bad_alloc();
  // Only a hint; if refused, the memory works with ordinary pages.
  madvise(memory, roundedHuge(bytes), MADV_HUGEPAGE);
  return memory;
}

// free takes memory from malloc and aligned_alloc alike, so the size is not needed.
void releasePixelMemory(void* memory, std::size_t) { std::free(memory); }

DecodedImage copiedImage(std::int64_t width, std::int64_t height, int components, const std::uint8_t* samples) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.components = components;
  image.samples.assign(samples, samples + static_cast<std::size_t>(width * height * components));
  return image;
}

}  // namespace platform
