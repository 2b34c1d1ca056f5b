#include "platform/image/byte_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/io.h"

namespace platform {

namespace {

// One page: a header walk's reads are small and close together, and each page more
// costs a fault that several reads more would not (a camera JPEG: 7 reads against 5,
// and 15 faults fewer).
constexpr std::size_t cacheBlockBytes = 4096;

}  // namespace

std::vector<std::uint8_t> ByteReader::readUpTo(std::uint64_t offset, std::size_t length) const {
  const std::uint64_t total = size();
  if (offset >= total) return {};
  // With 100 bytes of data, a request for 20 at offset 90 yields 10.
  const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(length, total - offset));
  std::vector<std::uint8_t> out(available);
  if (!readAt(offset, out.data(), available)) return {};
  return out;
}

bool MemoryReader::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
  if (length) std::memcpy(buffer, bytes_.data() + offset, length);
  return true;
}

std::unique_ptr<FileReader> FileReader::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status;
  // The checks use the open descriptor rather than the path, so they describe the very file that
  // will be read.
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) return nullptr;
  return std::unique_ptr<FileReader>(new FileReader(std::move(fd), static_cast<std::uint64_t>(status.st_size)));
}

bool FileReader::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  if (offset > size_ || length > size_ - offset) return false;
  if (length > cacheBlockBytes) return base::readExactlyAt(fd_.get(), offset, buffer, length);
  // The whole range must lie in the block. With a full block from 1000, 100 bytes at 66000 are
  // served from it, but 1000 bytes there pass its end at 66536 and load a new block.
  const bool cached = offset >= blockStart_ && offset - blockStart_ <= block_.size() &&
                      length <= block_.size() - (offset - blockStart_);
  if (!cached) {
    block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cacheBlockBytes, size_ - offset)));
    blockStart_ = offset;
    if (!base::readExactlyAt(fd_.get(), offset, block_.data(), block_.size())) {
      // The buffer may be partly overwritten, so it is emptied to keep later reads from taking it
      // for file content.
      block_.clear();
      return false;
    }
  }
  if (length) std::memcpy(buffer, block_.data() + (offset - blockStart_), length);
  return true;
}

}  // namespace platform
