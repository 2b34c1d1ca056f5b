#include "platform/image/byte_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

namespace platform {

namespace {

constexpr std::size_t cacheBlockBytes = 65536;

int cReadAt(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
  return static_cast<const ByteReader*>(context)->readAt(offset, buffer, length) ? 0 : 1;
}

}  // namespace

std::vector<std::uint8_t> ByteReader::readUpTo(std::uint64_t offset, std::size_t length) const {
  const std::uint64_t total = size();
  if (offset >= total) return {};
  const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(length, total - offset));
  std::vector<std::uint8_t> out(available);
  if (!readAt(offset, out.data(), available)) return {};
  return out;
}

KorvaneByteReader ByteReader::cReader() const {
  return KorvaneByteReader{const_cast<ByteReader*>(this), size(), cReadAt};
}

bool MemoryReader::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
  if (length) std::memcpy(buffer, bytes_.data() + offset, length);
  return true;
}

std::unique_ptr<FileReader> FileReader::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileReader>(new FileReader(fd, static_cast<std::uint64_t>(status.st_size)));
}

FileReader::~FileReader() { ::close(fd_); }

bool FileReader::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  if (offset > size_ || length > size_ - offset) return false;
  if (length > cacheBlockBytes) return preadExactly(offset, buffer, length);
  const bool cached = offset >= blockStart_ && offset - blockStart_ <= block_.size() &&
                      length <= block_.size() - (offset - blockStart_);
  if (!cached) {
    block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cacheBlockBytes, size_ - offset)));
    blockStart_ = offset;
    if (!preadExactly(offset, block_.data(), block_.size())) {
      block_.clear();
      return false;
    }
  }
  if (length) std::memcpy(buffer, block_.data() + (offset - blockStart_), length);
  return true;
}

bool FileReader::preadExactly(std::uint64_t offset, void* buffer, std::size_t length) const {
  auto* out = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t got = ::pread(fd_, out, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // error, or the file shrank under us
    out += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace platform
