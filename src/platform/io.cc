/*
 * Restarts read(2) and write(2) after a signal; readSome stops at the first successful read,
 * however short.
 */
#include "platform/io.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

long readSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // With 3 of 5 bytes written, the next turn sends the last 2.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace platform
