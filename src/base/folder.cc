#include "base/folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace base {

UniqueFd openFolderWithoutLinks(std::string_view path, bool makeMissing) {
  constexpr int folderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return UniqueFd();
  // In one call where the kernel refuses every link on the way (Linux 5.6); piece by piece
  // where it cannot, where a piece is missing, or where the call fails for any reason.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  if (const long fd = syscall(SYS_openat2, AT_FDCWD, std::string(path).c_str(), &how, sizeof how); fd >= 0)
    return UniqueFd(static_cast<int>(fd));
  UniqueFd current(::open("/", folderFlags));
  for (std::size_t start = 1; current.valid() && start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string piece(path.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    UniqueFd next(::openat(current.get(), piece.c_str(), folderFlags));
    // Made here, or by someone else meanwhile: opened without following either way.
    if (!next.valid() && errno == ENOENT && makeMissing &&
        (::mkdirat(current.get(), piece.c_str(), 0700) == 0 || errno == EEXIST))
      next = UniqueFd(::openat(current.get(), piece.c_str(), folderFlags));
    current = std::move(next);
  }
  return current;
}

}  // namespace base
