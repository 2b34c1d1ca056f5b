/*
 * Reopens a file by path, proves through fstat on the descriptor itself that it is still the
 * recorded one, then reads it by offset with pread, which leaves the descriptor's position alone.
 */
#include "extract/file.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

OpenFile::~OpenFile() {
  if (fd_ >= 0) close(fd_);
}

std::optional<OpenFile> openChecked(const FileAddress& address) {
  int fd;
  do {
    // O_NOFOLLOW guards only the last path component; a directory swapped further up shows in the
    // device and inode comparison below.
    fd = open(address.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // Owned from here on, so the refusals below also close the descriptor.
  OpenFile file(fd);
  struct stat now;
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) return std::nullopt;
  if (now.st_dev != address.device || now.st_ino != address.inode || now.st_size != address.size) return std::nullopt;
  return file;
}

std::optional<std::vector<std::uint8_t>> readWhole(const OpenFile& file, std::int64_t size) {
  if (size < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file before size bytes: the partial buffer is dropped.
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  // One more byte would mean the file grew since it was checked.
  std::uint8_t extra;
  ssize_t more;
  do {
    more = pread(file.fd(), &extra, 1, static_cast<off_t>(done));
  } while (more < 0 && errno == EINTR);
  // Only 0, end of file, passes; -1 is a failed read.
  if (more != 0) return std::nullopt;
  return bytes;
}
