// Feeds arbitrary bytes to the HEIC module's full decode, loaded as the image source
// loads it: files whose header reads are decoded under a small pixel limit, and every
// input must end in a status and a pixel record that agrees with the header, never a
// crash, a hang or output. Output is caught on file descriptors 1 and 2 around the calls.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/heif_module.h"
#include "platform/module.h"

namespace {

// Small enough that one execution stays fast, large enough for the generated fixtures.
constexpr std::int64_t maxPixels = 1 << 20;

const KorvaneHeifTable* table = nullptr;
int captureFile = -1;

struct Input {
  const std::uint8_t* data;
  std::size_t size;
};

int readAt(void* context, std::uint64_t offset, void* out, size_t length) {
  const auto* input = static_cast<const Input*>(context);
  if (offset > input->size || length > input->size - offset) return 1;
  std::memcpy(out, input->data + offset, length);
  return 0;
}

void fail(const char* message) {
  std::fputs(message, stderr);
  std::abort();
}

// Runs `call` with fds 1 and 2 pointed at the capture file; anything written aborts.
template <typename Call>
int quietly(const char* what, Call call) {
  std::fflush(nullptr);
  const int savedOut = dup(1), savedErr = dup(2);
  if (ftruncate(captureFile, 0) != 0) fail("heif_decode_fuzz: ftruncate failed\n");
  dup2(captureFile, 1);
  dup2(captureFile, 2);
  const int status = call();
  std::fflush(nullptr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  struct stat written {};
  if (fstat(captureFile, &written) == 0 && written.st_size > 0) {
    char text[512];
    const ssize_t length = pread(captureFile, text, sizeof text, 0);
    std::fprintf(stderr, "heif_decode_fuzz: %s wrote output:\n%.*s\n", what, int(length > 0 ? length : 0), text);
    std::abort();
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Loaded before fuzzing starts, so its coverage counters are known from the first run.
  table = platform::loadModule<KorvaneHeifTable>(KORVANE_HEIF_MODULE_FILE);
  if (!table || table->version != KORVANE_HEIF_TABLE_VERSION) fail("heif_decode_fuzz: korvane-heif.so not loaded\n");
  captureFile = memfd_create("heif-output", 0);
  if (captureFile < 0) fail("heif_decode_fuzz: memfd_create failed\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input{data, size};
  const KorvaneByteReader reader{&input, size, readAt};
  KorvaneHeifHeader header;
  if (quietly("readHeader", [&] { return table->readHeader(&reader, &header); }) != KORVANE_HEIF_OK) return 0;

  KorvaneHeifPixels pixels;
  std::memset(&pixels, 0xA5, sizeof pixels);  // whatever the caller left there must not leak through
  const int status = quietly("decodePrimary", [&] { return table->decodePrimary(&reader, maxPixels, &pixels); });
  if (status < KORVANE_HEIF_OK || status > KORVANE_HEIF_TOO_LARGE) fail("heif_decode_fuzz: unknown status\n");
  if (status != KORVANE_HEIF_OK) {
    if (pixels.samples || pixels.icc || pixels.internal) fail("heif_decode_fuzz: a refused decode left pixels\n");
    return 0;
  }
  if (pixels.width <= 0 || pixels.height <= 0 || pixels.width > maxPixels / pixels.height ||
      (pixels.components != 1 && pixels.components != 3) || !pixels.samples || !pixels.internal ||
      (pixels.icc == nullptr) != (pixels.iccSize == 0)) {
    fail("heif_decode_fuzz: an accepted decode with an impossible pixel record\n");
  }
  // The caller reports the header and then converts the pixels: they must describe one frame.
  if (pixels.width != header.width || pixels.height != header.height ||
      (pixels.components == 1) != (header.monochrome != 0)) {
    fail("heif_decode_fuzz: decoded pixels disagree with the header\n");
  }
  // Touch every sample and profile byte, so a short buffer shows under AddressSanitizer.
  const std::size_t count = static_cast<std::size_t>(pixels.width * pixels.height * pixels.components);
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += pixels.samples[i];
  for (std::size_t i = 0; i < pixels.iccSize; ++i) sum += pixels.icc[i];
  volatile unsigned sink = sum;
  (void)sink;
  table->releasePixels(&pixels);
  if (pixels.samples || pixels.internal) fail("heif_decode_fuzz: release left the pixels\n");
  return 0;
}
