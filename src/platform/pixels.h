// The pixel record every decoder fills: frame 0 as 8-bit samples, and the memory
// that holds them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

// Allocates without value-initialising: pixel buffers are always written whole before
// they are read, and zero-filling hundreds of megabytes first costs as much as decoding.
// Large buffers are asked for huge pages, which cuts page faults by a factor of 512.
// A size the process cannot hold now (platform::memoryFits) throws std::bad_alloc
// before anything is asked of the system: sizes come from untrusted headers.
void* allocatePixelMemory(std::size_t bytes);
void releasePixelMemory(void* memory, std::size_t bytes);

// Lets malloc keep buffers of up to 32 MiB (whole files, encoder output, a decoder's
// planes) in its heap once freed instead of unmapping them, so the next such buffer
// reuses pages already faulted in. Page faults were a tenth of a conversion's time.
// The one place these limits are set: every conversion, inspection and HEIC decode
// calls it before its buffers are made.
void reuseFreedFileBuffers();

template <typename T>
struct UninitializedAllocator {
  using value_type = T;
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocatePixelMemory(n * sizeof(T))); }
  void deallocate(T* memory, std::size_t n) noexcept { releasePixelMemory(memory, n * sizeof(T)); }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(place)) U;
    } else {
      ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
  }
  template <typename U>
  bool operator==(const UninitializedAllocator<U>&) const noexcept {
    return true;
  }
};
using PixelBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// Frame 0 as 8-bit samples, rows packed: in the stored orientation unless a decoder
// asked for upright samples turned them as it wrote them.
struct DecodedImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int components = 0;  // 1 (gray) or 3 (RGB)
  // The orientation (1 to 8) the samples have been turned by, width and height being
  // those of the turned frame; 1 for the stored frame.
  std::int64_t appliedOrientation = 1;
  PixelBytes samples;
  std::optional<std::vector<std::uint8_t>> icc;  // the profile a JPEG or HEIC decoder found, if any
  // Colour stated as nclx code points (HEIC) when the file gives them.
  struct Nclx {
    int primaries;
    int transfer;
    bool operator==(const Nclx&) const = default;
  };
  std::optional<Nclx> nclx;
};

// The colour a decode will come with (DecodedImage::icc and ::nclx), when the header
// already declares it.
struct DeclaredColour {
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<DecodedImage::Nclx> nclx;
};

// How colour samples relate to their alpha sample.
enum class AlphaForm { straight, premultiplied };

// Lays 8-bit samples whose last component is alpha (gray + alpha, or RGBA) over white
// and drops the alpha, in place: 2 components become 1, 4 become 3, the rest stay as
// they are. Every decoder calls this, so the same pixels read the same in every format
// (stripping the alpha instead would leave dark text on black).
void compositeOverWhite(DecodedImage& image, AlphaForm form = AlphaForm::straight);

// A record of width x height x components samples copied from memory someone else owns
// (a module's result, say).
DecodedImage copiedImage(std::int64_t width, std::int64_t height, int components, const std::uint8_t* samples);

}  // namespace platform
