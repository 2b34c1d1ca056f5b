// Feeds arbitrary bytes to the HEIC module's header read, loaded as the image source
// loads it: every input must end in a status, never a crash, a hang or output. Output
// is caught on file descriptors 1 and 2 around each call and aborts the run.
#include "heif_fuzz_harness.h"

using namespace heif_fuzz;

namespace {

constexpr const char* target = "heif_header_fuzz";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  initialise(target);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input input{data, size};
  const KorvaneByteReader reader = input.reader();
  KorvaneHeifHeader header;
  const int status = quietly(target, "readHeader", [&] { return table->readHeader(&reader, &header); });
  if (status < KORVANE_HEIF_OK || status > KORVANE_HEIF_BROKEN) fail(target, "unknown status");
  if (status == KORVANE_HEIF_OK) {
    if (header.width <= 0 || header.height <= 0 || header.orientation < 1 || header.orientation > 8 ||
        header.imageCount < 1 || header.bitsPerComponent < 1) {
      fail(target, "an accepted header with impossible values");
    }
  }
  return 0;
}
