// Feeds arbitrary bytes through the image source and the header check: every fault
// must end in a refusal, never a crash, hang or stray output.
#include <cstddef>
#include <cstdint>

#include "commands/image/core/image_error.h"
#include "commands/image/pipeline/header_check.h"
#include "platform/image/image_source.h"

using namespace commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto source = platform::ImageSource::openBytes({data, size});
  for (const ConversionProfile& profile : conversionProfiles) {
    for (const ImageKind* kind : {&profile.source, &profile.output}) {
      try {
        checkImageHeader(*source, *kind, 1 << 22);
      } catch (const ImageHelperError&) {
      }
    }
  }
  // Small images are decoded too, to reach the decoders' error paths.
  (void)source->decode(1 << 16);
  return 0;
}
