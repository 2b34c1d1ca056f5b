// Descriptor I/O with EINTR retried: one read, every byte written, a whole input read,
// reads at an offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace base {

// One read(2) of up to size bytes; returns the count (0 at end of input) or -1 on error.
long readSome(int fd, char* buffer, std::size_t size);

// One pread(2) of up to length bytes at offset; returns the count (0 at end of file) or
// -1 on error.
long readSomeAt(int fd, std::uint64_t offset, void* buffer, std::size_t length);

// Exactly length bytes at offset, short reads continued. False at end of file or on an
// error (the buffer's contents are then unspecified).
bool readExactlyAt(int fd, std::uint64_t offset, void* buffer, std::size_t length);

// Writes every byte, retrying short writes and EINTR. Returns false on an error or a
// write that makes no progress.
bool writeAll(int fd, std::string_view bytes);

// Everything from the descriptor's offset to its end, never holding more than maximum
// bytes; expected (a size from fstat, say) is reserved up front.
struct ReadAll {
  enum class Status { ok, tooLarge, failed };
  Status status = Status::failed;
  std::vector<std::uint8_t> bytes;  // whole when ok
};
ReadAll readAll(int fd, std::uint64_t maximum, std::size_t expected = 0);

}  // namespace base
