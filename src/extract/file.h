// The file an extract request names: its attributes as first read, and opening it
// again only when it is still the same regular file.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The path as given (relative paths resolve against the working directory) and what
// lstat said about the entry itself, before anything was opened.
struct FileAddress {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
};

// An open descriptor, closed on every path out.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens address.path without following a link and without waiting on a FIFO or device,
// and keeps it only when it is a regular file with the device, inode and size that the
// address recorded: a file swapped or rewritten since the attributes were read is
// refused rather than read past the checks.
std::optional<OpenFile> openChecked(const FileAddress& address);

// The whole file, read through the checked descriptor. Nothing when it now holds fewer
// or more bytes than size: a file rewritten in place while it is read is refused.
// Read rather than mapped: a mapping of a file truncated meanwhile faults (SIGBUS).
std::optional<std::vector<std::uint8_t>> readWhole(const OpenFile& file, std::int64_t size);
