// The file an extract request names: its attributes as first read, and opening it
// again only when it is still the same regular file.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace commands {

// The path as given (relative paths resolve against the working directory) and what
// lstat said about the entry itself, before anything was opened.
struct FileAddress {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
};

// Opens address.path without following a link and without waiting on a FIFO or device,
// and keeps it only when it is a regular file with the device, inode and size that the
// address recorded: a file swapped or rewritten since the attributes were read is
// refused rather than read past the checks.
std::optional<base::UniqueFd> openChecked(const FileAddress& address);

// The whole file, read through the checked descriptor. Nothing when it now holds fewer
// or more bytes than size: a file rewritten in place while it is read is refused.
// Read rather than mapped: a mapping of a file truncated meanwhile faults (SIGBUS).
std::optional<std::vector<std::uint8_t>> readWhole(const base::UniqueFd& file, std::int64_t size);

}  // namespace commands
