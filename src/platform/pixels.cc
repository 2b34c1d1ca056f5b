#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "platform/pixels.h"
#include "platform/system.h"

namespace platform {

namespace {

constexpr std::size_t hugePageBytes = 2u << 20;
// Below this a buffer gains little from huge pages and would waste most of one.
constexpr std::size_t hugeThreshold = 8u << 20;

std::size_t roundedHuge(std::size_t bytes) { return (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes; }

}  // namespace

void* allocatePixelMemory(std::size_t bytes) {
  if (bytes >= hugeThreshold && !memoryFits(bytes)) throw std::bad_alloc();
  if (bytes < hugeThreshold) {
    void* memory = std::malloc(bytes ? bytes : 1);
    if (!memory) throw std::bad_alloc();
    return memory;
  }
  void* memory = std::aligned_alloc(hugePageBytes, roundedHuge(bytes));
  if (!memory) throw std::bad_alloc();
  madvise(memory, roundedHuge(bytes), MADV_HUGEPAGE);
  return memory;
}

void releasePixelMemory(void* memory, std::size_t) { std::free(memory); }

void compositeOverWhite(DecodedImage& image, AlphaForm form) {
  const int from = image.components;
  if (from != 2 && from != 4) return;
  const int colours = from - 1;
  const std::size_t count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  std::uint8_t* samples = image.samples.data();
  // Writing never overtakes reading: pixel i is written at i * colours <= i * from.
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* in = samples + i * static_cast<std::size_t>(from);
    const unsigned alpha = in[colours];
    const unsigned clear = 255 - alpha;
    std::uint8_t* out = samples + i * static_cast<std::size_t>(colours);
    for (int c = 0; c < colours; ++c) {
      const unsigned value = form == AlphaForm::straight ? (in[c] * alpha + 255 * clear + 127) / 255 : in[c] + clear;
      out[c] = static_cast<std::uint8_t>(value > 255 ? 255 : value);
    }
  }
  image.samples.resize(count * static_cast<std::size_t>(colours));
  image.components = colours;
}

DecodedImage copiedImage(std::int64_t width, std::int64_t height, int components, const std::uint8_t* samples) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.components = components;
  image.samples.assign(samples, samples + static_cast<std::size_t>(width * height * components));
  return image;
}

void reuseFreedFileBuffers() {
  // Measured on JPEG to PNG and on HEIC to JPEG (single pictures and 12 MP grids): a
  // 4 MiB limit cost the PNG path a quarter more time and faults, 64 MiB the HEIC path
  // more peak memory; 32 MiB kept, 256 MiB before any is given back, suits both.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace platform
