// Mutates the tiny test model's header (the input is a list of byte patches) and gives
// every file the header check calls ready one real exchange in the supervised child:
// a ready verdict on a file the runtime crashes on is a finding. KORVANE_FUZZ_MODEL
// names the model to mutate (make_tiny_model writes it; the build's fixture by default).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/model/gguf.h"
#include "platform/model/runtime_support.h"
#include "short_exchange.h"

namespace {

const std::string& baseModel() {
  static const std::string bytes = [] {
    const char* path = std::getenv("KORVANE_FUZZ_MODEL");
    std::ifstream file(path ? path : KORVANE_MODEL_FIXTURES "/tiny.gguf", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }();
  if (bytes.empty()) __builtin_trap();  // no model to mutate: run make_tiny_model first
  return bytes;
}

// The header and the start of the vocabulary: where a patch changes what is checked.
constexpr std::size_t patchedRange = 32768;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("gguf-model", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::string model = baseModel();
  // Each patch: two bytes of offset, least significant first, then the byte written there.
  const std::size_t range = std::min(patchedRange, model.size());
  for (std::size_t at = 0; at + 3 <= size; at += 3)
    model[(data[at] | static_cast<std::size_t>(data[at + 1]) << 8) % range] = static_cast<char>(data[at + 2]);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, model.data(), model.size(), 0) != static_cast<ssize_t>(model.size()))
    __builtin_trap();

  if (!platform::runtimeRunsModel(platform::checkGgufDescriptor(fd))) return 0;
  if (shortExchange(path).status == platform::ModelAnswer::Status::crashed) __builtin_trap();
  return 0;
}
