// Feeds arbitrary bytes, as a model file, to the GGUF header reader and the check of
// what the runtime can run: a user's model file is whatever was copied into place.
// Every input must end in a state, never a crash, a bad read or a hang.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/model/gguf.h"
#include "platform/model/runtime_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("gguf-header", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) __builtin_trap();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  // An odd last byte adds 1 MiB of zeros (a hole) after the header, so tensor data
  // can lie inside the file and the complete states are reached.
  const std::uint64_t fileBytes = size > 0 && (data[size - 1] & 1) ? size + (std::uint64_t{1} << 20) : size;
  if (ftruncate(fd, static_cast<off_t>(fileBytes)) != 0) __builtin_trap();

  const platform::GgufCheck check = platform::checkGgufFile(path);
  if (check.fileBytes != fileBytes) __builtin_trap();
  if (check.state != platform::GgufState::complete) {
    // Nothing of a header that was not read whole is kept.
    if (!check.keys.empty() || !check.tensors.empty() || platform::runtimeRunsModel(check)) __builtin_trap();
    return 0;
  }
  for (const platform::GgufTensor& tensor : check.tensors) {
    if (tensor.dimensions < 1 || tensor.dimensions > 4) __builtin_trap();
    for (std::uint32_t d = tensor.dimensions; d < 4; ++d)
      if (tensor.extents[d] != 1) __builtin_trap();
  }
  (void)platform::runtimeRunsModel(check);
  return 0;
}
