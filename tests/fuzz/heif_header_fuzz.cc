// Feeds arbitrary bytes to the HEIC module's header read, loaded as the image source
// loads it: every input must end in a status, never a crash, a hang or output. Output
// is caught on file descriptors 1 and 2 around each call and aborts the run.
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Loaded before fuzzing starts, so its coverage counters are known from the first run.
  table = platform::loadModule<KorvaneHeifTable>(KORVANE_HEIF_MODULE_FILE);
  if (!table || table->version != KORVANE_HEIF_TABLE_VERSION) fail("heif_header_fuzz: korvane-heif.so not loaded\n");
  captureFile = memfd_create("heif-output", 0);
  if (captureFile < 0) fail("heif_header_fuzz: memfd_create failed\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input{data, size};
  const KorvaneByteReader reader{&input, size, readAt};
  KorvaneHeifHeader header;

  std::fflush(nullptr);
  const int savedOut = dup(1), savedErr = dup(2);
  if (ftruncate(captureFile, 0) != 0) fail("heif_header_fuzz: ftruncate failed\n");
  dup2(captureFile, 1);
  dup2(captureFile, 2);
  const int status = table->readHeader(&reader, &header);
  std::fflush(nullptr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);

  struct stat written {};
  if (fstat(captureFile, &written) == 0 && written.st_size > 0) fail("heif_header_fuzz: readHeader wrote output\n");
  if (status < KORVANE_HEIF_OK || status > KORVANE_HEIF_BROKEN) fail("heif_header_fuzz: unknown status\n");
  if (status == KORVANE_HEIF_OK) {
    if (header.width <= 0 || header.height <= 0 || header.orientation < 1 || header.orientation > 8 ||
        header.imageCount < 1 || header.bitsPerComponent < 1) {
      fail("heif_header_fuzz: an accepted header with impossible values\n");
    }
  }
  return 0;
}
