// What the HEIC fuzz targets share: the module loaded as the image source loads it, the
// fuzz input as a byte reader, and a guard that aborts when a call writes output.
#pragma once
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/image/heif/heif_module.h"
#include "platform/module.h"

namespace heif_fuzz {

inline const KorvaneHeifTable* table = nullptr;
inline int captureFile = -1;

[[noreturn]] inline void fail(const char* target, const char* message) {
  std::fprintf(stderr, "%s: %s\n", target, message);
  std::abort();
}

// Loaded before fuzzing starts, so its coverage counters are known from the first run.
inline void initialise(const char* target) {
  table = platform::loadModuleTable<KorvaneHeifTable>(KORVANE_HEIF_MODULE_FILE, KORVANE_HEIF_TABLE_VERSION);
  if (!table) fail(target, "korvane-heif.so not loaded");
  captureFile = memfd_create("heif-output", 0);
  if (captureFile < 0) fail(target, "memfd_create failed");
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;

  static int readAt(void* context, std::uint64_t offset, void* out, size_t length) {
    const auto* input = static_cast<const Input*>(context);
    if (offset > input->size || length > input->size - offset) return 1;
    std::memcpy(out, input->data + offset, length);
    return 0;
  }
  KorvaneByteReader reader() const { return {const_cast<Input*>(this), size, readAt}; }
};

// Runs `call` with fds 1 and 2 pointed at the capture file; anything written aborts.
template <typename Call>
int quietly(const char* target, const char* what, Call call) {
  std::fflush(nullptr);
  const int savedOut = dup(1), savedErr = dup(2);
  if (ftruncate(captureFile, 0) != 0) fail(target, "ftruncate failed");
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
    std::fprintf(stderr, "%s: %s wrote output:\n%.*s\n", target, what, int(length > 0 ? length : 0), text);
    std::abort();
  }
  return status;
}

}  // namespace heif_fuzz
