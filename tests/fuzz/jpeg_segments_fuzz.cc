// Feeds arbitrary bytes to the JPEG segment reader and, as encoder output, to the
// writer: every fault must end in an ImageHelperError, never a crash or a bad read.
#include <cstddef>
#include <cstdint>

#include "commands/image/core/image_error.h"
#include "commands/image/metadata/jpeg_segments.h"

using namespace commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    (void)jpegICCProfile(bytes);
  } catch (const ImageHelperError&) {
  }

  static const std::uint8_t profile[] = {'f', 'u', 'z', 'z', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
  // The last byte picks the density and the size limit, so both branches are reached.
  const std::uint8_t choice = size > 0 ? data[size - 1] : 0;
  std::optional<Density> density;
  if (choice & 1) density = Density{{static_cast<std::uint64_t>(choice) * 300, 1}, {72, 1}};
  const std::int64_t maxBytes = (choice & 2) ? static_cast<std::int64_t>(size) : std::int64_t{1} << 30;
  Bytes rebuilt;
  try {
    rebuilt = jpegWithICC(bytes, profile, density, maxBytes);
  } catch (const ImageHelperError&) {
    return 0;
  }
  // Our chunks stand first and the encoder's are gone, so the reader finds exactly the
  // profile; it may refuse only a standalone marker copied from a bad encoder stream.
  try {
    const std::optional<Bytes> read = jpegICCProfile(rebuilt);
    if (!read || *read != Bytes(std::begin(profile), std::end(profile))) __builtin_trap();
  } catch (const ImageHelperError& error) {
    if (error.kind() != ImageHelperError::Case::unreadable) __builtin_trap();
  }
  return 0;
}
