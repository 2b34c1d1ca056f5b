// Raw descriptor I/O with EINTR retried.
#pragma once
#include <cstddef>
#include <string_view>

namespace platform {

// One read(2) of up to size bytes; returns the count (0 at end of input) or -1 on error.
long readSome(int fd, char* buffer, std::size_t size);

// Writes every byte, retrying short writes and EINTR. Returns false on error.
bool writeAll(int fd, std::string_view bytes);

}  // namespace platform
