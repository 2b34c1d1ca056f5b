/*
 * Loops around read, pread and write that repeat a call interrupted by a signal, so callers see
 * only real errors. The single-call readers hand back short counts as they come; readExactlyAt and
 * readAll are built on them and continue until the length or the end is reached. Reads at an
 * offset leave the descriptor's position alone, while the others advance it. Descriptors stay
 * owned by the caller.
 */
#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

namespace {

constexpr std::size_t readChunkBytes = 16384;

}  // namespace

long readSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

long readSomeAt(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
  for (;;) {
    ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

bool readExactlyAt(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
  auto* bytes = static_cast<char*>(buffer);
  while (length > 0) {
    const long got = readSomeAt(fd, offset, bytes, length);
    // End of file fails too, because bytes are still owed here. A length of 0 skips the loop and
    // succeeds.
    if (got <= 0) return false;
    offset += static_cast<std::uint64_t>(got);
    bytes += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put <= 0) {
      if (put < 0 && errno == EINTR) continue;
      return false;  // an error, or no progress at all
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

ReadAll readAll(int fd, std::uint64_t maximum, std::size_t expected) {
  ReadAll out;
  std::vector<std::uint8_t>& bytes = out.bytes;
  // Capped in 64 bits before narrowing, so a large expected size cannot reserve more than maximum.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, maximum)));
  for (;;) {
    const std::size_t held = bytes.size();
    long got = 0;
    if (held < bytes.capacity()) {
      const std::size_t want = bytes.capacity() - held;
      // Growing to the existing capacity does not reallocate. The vector is then cut back to what
      // arrived, with an error's -1 taken as 0.
      bytes.resize(held + want);
      got = readSome(fd, reinterpret_cast<char*>(bytes.data() + held), want);
      bytes.resize(held + static_cast<std::size_t>(std::max(got, 0L)));
    } else {
      // Full: a small read tells the end from more data before anything grows, so a
      // file of the expected size is never copied to a larger buffer.
      std::uint8_t probe[readChunkBytes];
      got = readSome(fd, reinterpret_cast<char*>(probe), sizeof probe);
      if (got > 0) bytes.insert(bytes.end(), probe, probe + got);
    }
    if (got < 0) return out;
    // Input of exactly maximum bytes passes; one byte more is refused. A read error has already
    // returned with the default status, failed.
    if (bytes.size() > maximum) {
      out.status = ReadAll::Status::tooLarge;
      return out;
    }
    if (got == 0) break;
  }
  out.status = ReadAll::Status::ok;
  return out;
}

}  // namespace base
