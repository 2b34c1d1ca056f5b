/*
 * Resolves an absolute path to an open directory descriptor plus a last name, then works relative
 * to that descriptor, so renaming an ancestor midway cannot redirect the work. A device and inode
 * pair ties the steps together: the reader compares it around taking the bytes, the writer checks
 * the parent's before creating anything. Both finish with verifyImagePath, which walks the path
 * afresh from the root. The writer tries an unnamed file first and falls back to writeNamed; the
 * two routes meet again in finish.
 */
#include "commands/image/pipeline/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "commands/image/core/image_error.h"

namespace commands {

namespace {

// O_NOFOLLOW covers only the last component of the name passed to open, which is why
// openImageParent opens one directory per call.
constexpr int directoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_CREAT with O_EXCL makes the existence test and the creation one step, failing with EEXIST when
// the name is taken, even by a dangling link.
constexpr int outputFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t outputMode = 0600;

// Inode numbers are unique only within one file system, so the device number is part of the
// identity.
CreatedIdentity identityOf(const struct stat& status) {
  return CreatedIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Splits at every slash and keeps empty pieces: "/a/b.png" gives "", "a", "b.png", while a doubled
// or trailing slash leaves an extra empty piece that openImageParent refuses.
std::vector<std::string> pieces(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// Removes a file this run created but could not finish, through the pinned parent and
// only while the name still refers to that file: a name replaced meanwhile stays.
void removeFragment(const ImageParent& parent, const struct stat& created) {
  struct stat now;
  // A name that is already gone leaves nothing to remove. Errors stay silent here because the
  // callers go on to report the failure that brought them here.
  if (fstatat(parent.directory.get(), parent.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev == created.st_dev && now.st_ino == created.st_ino)
    unlinkat(parent.directory.get(), parent.leaf.c_str(), 0);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the regular-file checks after
// each open then refuse it.
int imageFileFlags() { return O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC; }

ImageParent openImageParent(const std::string& path) {
  const auto refuse = [] { return ImageHelperError::request("image path must be absolute and normalized"); };
  // A NUL inside the string would cut it short at c_str(), so the name opened would differ from
  // the one checked.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) throw refuse();
  const std::vector<std::string> parts = pieces(path);
  if (parts.size() < 2 || !parts[0].empty()) throw refuse();
  // Piece 0 is the empty text before the leading slash. For "/" alone piece 1 is empty too, so the
  // root itself is refused here.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") throw refuse();
  }
  base::UniqueFd current(::open("/", directoryFlags));
  if (!current.valid()) throw ImageHelperError::request("cannot open image path root");
  // Stops before the last piece: "/a/b/c.png" opens a, then b, and leaves c.png as the leaf. For
  // "/c.png" the loop does not run and the root is the parent.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    base::UniqueFd next(::openat(current.get(), parts[i].c_str(), directoryFlags));
    current.close();
    if (!next.valid()) throw ImageHelperError::request("image path has an unavailable or linked ancestor");
    current = std::move(next);
  }
  return ImageParent{std::move(current), parts.back()};
}

CreatedIdentity descriptorIdentity(const base::UniqueFd& directory) {
  struct stat status;
  if (fstat(directory.get(), &status) != 0 || !S_ISDIR(status.st_mode))
    throw ImageHelperError::request("image parent directory changed");
  return identityOf(status);
}

void verifyImagePath(const std::string& path, const CreatedIdentity& parentIdentity,
                     const CreatedIdentity& leafIdentity) {
  // A new walk is needed because descriptors the caller already holds would still refer to the old
  // objects after a rename.
  ImageParent parent = openImageParent(path);
  if (descriptorIdentity(parent.directory) != parentIdentity)
    throw ImageHelperError::request("image parent directory identity changed");
  base::UniqueFd leaf(::openat(parent.directory.get(), parent.leaf.c_str(), imageFileFlags()));
  if (!leaf.valid()) throw ImageHelperError::request("image file path changed");
  struct stat status;
  // A link count of one rules out a second hard link, through which the same inode could be
  // changed under another name.
  if (fstat(leaf.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      identityOf(status) != leafIdentity)
    throw ImageHelperError::request("image file identity changed");
}

Bytes readPinnedFile(const std::string& path, const CreatedIdentity& expectedIdentity, std::int64_t maxBytes) {
  ImageParent parent = openImageParent(path);
  base::UniqueFd file(::openat(parent.directory.get(), parent.leaf.c_str(), imageFileFlags()));
  if (!file.valid()) throw ImageHelperError::unreadable("cannot open the expected input file");

  struct stat first;
  if (fstat(file.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_nlink != 1 ||
      identityOf(first) != expectedIdentity || first.st_size < 0)
    throw ImageHelperError::request("input does not match its expected regular-file identity");
  // Refuses an oversized file before reading any of it; readAll gets the same limit again because
  // the file can grow after this check.
  if (first.st_size > maxBytes) throw ImageHelperError::limit(Limit::inputBytes);

  base::ReadAll read =
      base::readAll(file.get(), static_cast<std::uint64_t>(maxBytes), static_cast<std::size_t>(first.st_size));
  if (read.status == base::ReadAll::Status::tooLarge) throw ImageHelperError::limit(Limit::inputBytes);
  if (read.status != base::ReadAll::Status::ok) throw ImageHelperError::unreadable("cannot read input bytes");

  struct stat second;
  // The change time is compared as well because a program can set the modification time back, but
  // not the change time by the same call. The byte count catches a read that ended early or ran
  // past the first size.
  if (fstat(file.get(), &second) != 0 || second.st_dev != first.st_dev || second.st_ino != first.st_ino ||
      second.st_size != first.st_size || !sameTime(second.st_mtim, first.st_mtim) ||
      !sameTime(second.st_ctim, first.st_ctim) || second.st_mode != first.st_mode ||
      read.bytes.size() != static_cast<std::uint64_t>(first.st_size))
    throw ImageHelperError::unreadable("input changed while it was read");

  // The parent identity comes from the descriptor used for the read, so the second walk must
  // arrive in that same directory.
  verifyImagePath(path, descriptorIdentity(parent.directory), expectedIdentity);
  return std::move(read.bytes);
}

namespace {

// The identity of the file written and named, closed and proved at its path.
CreatedIdentity finish(base::UniqueFd& file, const ImageParent& parent, const std::string& path,
                       const CreatedIdentity& expectedParentIdentity) {
  struct stat status;
  // An unnamed file has a link count of zero until linkat names it, so one means it has exactly
  // the name it was given.
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1)
    throw ImageHelperError::output("cannot establish private output identity");
  const CreatedIdentity identity = identityOf(status);
  // Close can report a write error that was delayed until then, so its result decides whether the
  // file counts as written. The status had to be taken earlier, while the descriptor was open.
  if (file.close() != 0) {
    removeFragment(parent, status);
    throw ImageHelperError::output("cannot close the private output");
  }
  verifyImagePath(path, expectedParentIdentity, identity);
  return identity;
}

// Created at its name, then written: what a failed write leaves is removed again.
CreatedIdentity writeNamed(std::string_view bytes, const ImageParent& parent, const std::string& path,
                           const CreatedIdentity& expectedParentIdentity) {
  base::UniqueFd file(::openat(parent.directory.get(), parent.leaf.c_str(), outputFlags, outputMode));
  if (!file.valid()) {
    if (errno == EEXIST) throw ImageHelperError::request("output_path already exists");
    throw ImageHelperError::output("cannot exclusively create the private output");
  }
  struct stat created;
  // Without the identity of what was created, nothing can safely be removed later.
  if (fstat(file.get(), &created) != 0) throw ImageHelperError::output("cannot establish private output identity");
  // Cleans up and returns the error for the caller to throw.
  const auto unfinished = [&](const char* message) {
    file.close();
    removeFragment(parent, created);
    return ImageHelperError::output(message);
  };
  if (!base::writeAll(file.get(), bytes)) throw unfinished("cannot write the private output");
  if (fsync(file.get()) != 0) throw unfinished("cannot sync the private output");
  return finish(file, parent, path, expectedParentIdentity);
}

}  // namespace

CreatedIdentity writeExclusive(std::span<const std::uint8_t> bytes, const std::string& path,
                               const CreatedIdentity& expectedParentIdentity) {
  ImageParent parent = openImageParent(path);
  if (descriptorIdentity(parent.directory) != expectedParentIdentity)
    throw ImageHelperError::request("private output parent identity changed");
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A file-size limit must fail the write, not end the process before it can reply.
  std::signal(SIGXFSZ, SIG_IGN);
  // Refused before anything is written, as the exclusive creation would.
  struct stat existing;
  // This only gives an early answer: a name that appears after it is still refused by linkat or by
  // O_EXCL, both with EEXIST.
  if (fstatat(parent.directory.get(), parent.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    throw ImageHelperError::request("output_path already exists");
  // Written whole and synced without a name, then named: a run ended at any moment
  // leaves the complete file at the path or nothing.
  base::UniqueFd file(::openat(parent.directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, outputMode));
  // Any failure to open the unnamed file leads to the fallback, which reports its own error if the
  // cause persists.
  if (!file.valid()) return writeNamed(data, parent, path, expectedParentIdentity);
  // Nothing is removed on failure here, since an unnamed file disappears with its last descriptor.
  if (!base::writeAll(file.get(), data)) throw ImageHelperError::output("cannot write the private output");
  if (fsync(file.get()) != 0) throw ImageHelperError::output("cannot sync the private output");
  // Naming an open file by its descriptor needs no privilege through /proc.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open file
  // instead of that entry.
  if (linkat(AT_FDCWD, self.c_str(), parent.directory.get(), parent.leaf.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) throw ImageHelperError::request("output_path already exists");
    // No /proc, or a file system that cannot name it: written again the way that names first.
    return writeNamed(data, parent, path, expectedParentIdentity);
  }
  return finish(file, parent, path, expectedParentIdentity);
}

}  // namespace commands
