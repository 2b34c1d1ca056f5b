// Feeds arbitrary bytes to the HEIC module's full decode, loaded as the image source
// loads it: files whose header reads are decoded under a small pixel limit, and every
// input must end in a status and a pixel record that agrees with the header, never a
// crash, a hang or output. Output is caught on file descriptors 1 and 2 around the calls.
#include "heif_fuzz_harness.h"

using namespace heif_fuzz;

namespace {

constexpr const char* target = "heif_decode_fuzz";
// Small enough that one execution stays fast, large enough for the generated fixtures.
constexpr std::int64_t maxPixels = 1 << 20;

}  // namespace

// libheif 1.15 leaks the picture its libde265 plugin made when strict decoding then
// refuses it (fixed in later releases): 12 KB once per process, not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:convert_libde265_image_to_heif_image\nleak:heif_image_create\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  initialise(target);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input input{data, size};
  const KorvaneByteReader reader = input.reader();
  KorvaneHeifHeader header;
  if (quietly(target, "readHeader", [&] { return table->readHeader(&reader, &header); }) != KORVANE_HEIF_OK) return 0;

  KorvaneHeifPixels pixels;
  std::memset(&pixels, 0xA5, sizeof pixels);  // whatever the caller left there must not leak through
  pixels.allocate = nullptr;                   // but for what it asks for: the module's own memory
  pixels.allocateContext = nullptr;
  pixels.threads = 2;                          // tiles on two threads, as on the smallest machine
  pixels.upright = static_cast<int32_t>(size & 1);  // half the inputs turned as they are written
  const int status = quietly(target, "decodePrimary", [&] { return table->decodePrimary(&reader, maxPixels, &pixels); });
  if (status < KORVANE_HEIF_OK || status > KORVANE_HEIF_DAMAGED) fail(target, "unknown status");
  if (status != KORVANE_HEIF_OK) {
    if (pixels.samples || pixels.icc || pixels.internal) fail(target, "a refused decode left pixels");
    return 0;
  }
  if (pixels.width <= 0 || pixels.height <= 0 || pixels.width > maxPixels / pixels.height ||
      (pixels.components != 1 && pixels.components != 3 && pixels.components != 4) || !pixels.samples || !pixels.internal ||
      (pixels.icc == nullptr) != (pixels.iccSize == 0)) {
    fail(target, "an accepted decode with an impossible pixel record");
  }
  // The caller reports the header and then converts the pixels: they must describe one frame.
  if (pixels.appliedOrientation != 1 && (!pixels.upright || pixels.appliedOrientation != header.orientation))
    fail(target, "turned by another orientation than the header's");
  const bool swapped = pixels.appliedOrientation >= 5;
  if (pixels.width != (swapped ? header.height : header.width) ||
      pixels.height != (swapped ? header.width : header.height) ||
      (pixels.components == 1) != (header.monochrome != 0 && pixels.components != 4) ||
      (pixels.components == 4 && header.hasAlpha == 0)) {
    fail(target, "decoded pixels disagree with the header");
  }
  // Touch every sample and profile byte, so a short buffer shows under AddressSanitizer.
  const std::size_t count = static_cast<std::size_t>(pixels.width * pixels.height * pixels.components);
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += pixels.samples[i];
  for (std::size_t i = 0; i < pixels.iccSize; ++i) sum += pixels.icc[i];
  volatile unsigned sink = sum;
  (void)sink;
  table->releasePixels(&pixels);
  if (pixels.samples || pixels.internal) fail(target, "release left the pixels");
  return 0;
}
