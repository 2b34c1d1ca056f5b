#include "extract/file.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

OpenFile::~OpenFile() {
  if (fd_ >= 0) close(fd_);
}

std::optional<OpenFile> openChecked(const FileAddress& address) {
  int fd;
  do {
    fd = open(address.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  OpenFile file(fd);
  struct stat now;
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) return std::nullopt;
  if (now.st_dev != address.device || now.st_ino != address.inode || now.st_size != address.size) return std::nullopt;
  return file;
}

std::optional<MappedFile> MappedFile::map(const OpenFile& file, std::int64_t size) {
  if (size < 0) return std::nullopt;
  if (size == 0) return MappedFile(nullptr, 0);
  void* data = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (data == MAP_FAILED) return std::nullopt;
  return MappedFile(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

MappedFile::~MappedFile() {
  if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
}
