/*
 * Reopens a file by its recorded address, then reads it in full through that same descriptor, so
 * the bytes come from the file that was checked and not from a second path lookup.
 */
#include "commands/extract/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"

namespace commands {

std::optional<base::UniqueFd> openChecked(const FileAddress& address) {
  int fd;
  do {
    fd = open(address.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  base::UniqueFd file(fd);
  if (!file.valid()) return std::nullopt;
  struct stat now;
  // Asks the descriptor rather than the path, which could name another file by now.
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) return std::nullopt;
  if (now.st_dev != address.device || now.st_ino != address.inode || now.st_size != address.size) return std::nullopt;
  return file;
}

std::optional<std::vector<std::uint8_t>> readWhole(const base::UniqueFd& file, std::int64_t size) {
  // Tested before the cast, which would turn -1 into a huge unsigned size.
  if (size < 0) return std::nullopt;
  const auto expected = static_cast<std::uint64_t>(size);
  base::ReadAll read = base::readAll(file.get(), expected, static_cast<std::size_t>(expected));
  if (read.status != base::ReadAll::Status::ok || read.bytes.size() != expected) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace commands
