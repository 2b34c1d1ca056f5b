// Feeds arbitrary bytes to the PNG chunk reader and, as encoder output, to the
// writer: every fault must end in an ImageHelperError, never a crash or a bad read.
#include <cstddef>
#include <cstdint>

#include "commands/image/core/image_error.h"
#include "commands/image/metadata/png_chunks.h"

using namespace commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    (void)pngICCProfile(bytes);
  } catch (const ImageHelperError&) {
  }

  static const std::uint8_t profile[] = {'f', 'u', 'z', 'z', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
  // The last byte picks the size limit, so both outcomes of the limit are reached.
  const std::int64_t maxBytes = size > 0 && (data[size - 1] & 1) ? static_cast<std::int64_t>(size) : std::int64_t{1} << 30;
  Bytes rebuilt;
  try {
    rebuilt = pngWithICC(bytes, profile, maxBytes);
  } catch (const ImageHelperError&) {
    return 0;
  }
  // Every copied chunk was bounds-checked and the only iCCP is ours, so reading the
  // result back must neither fail nor find another profile.
  try {
    const std::optional<Bytes> read = pngICCProfile(rebuilt);
    if (!read || *read != Bytes(std::begin(profile), std::end(profile))) __builtin_trap();
  } catch (const ImageHelperError&) {
    __builtin_trap();
  }
  return 0;
}
