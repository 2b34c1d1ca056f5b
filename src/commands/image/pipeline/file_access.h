// File access anchored to pinned identities: paths are walked from "/" one directory
// at a time without following links, identities are proved after the fact, outputs
// are created exclusively and verified at their path. Failures throw ImageHelperError.
#pragma once
#include <span>
#include <string>

#include "base/unique_fd.h"
#include "commands/image/core/facts.h"

namespace commands {

struct ImageParent {
  base::UniqueFd directory;
  std::string leaf;
};

// The directory holding the path's last piece, reached from "/" without links.
ImageParent openImageParent(const std::string& path);

// Identity of an open directory.
CreatedIdentity descriptorIdentity(const base::UniqueFd& directory);

// The path leads through a directory with parentIdentity to a regular, singly linked
// file with leafIdentity.
void verifyImagePath(const std::string& path, const CreatedIdentity& parentIdentity,
                     const CreatedIdentity& leafIdentity);

// The whole file at path, read through the anchored walk without reading past maxBytes,
// and proved to be the pinned regular, singly linked file: unchanged while it was read,
// and still at its path afterwards.
Bytes readPinnedFile(const std::string& path, const CreatedIdentity& expectedIdentity, std::int64_t maxBytes);

// Creates path (mode 0600, never replacing anything) in the directory pinned by
// expectedParentIdentity, writes and syncs every byte, and returns its identity. The
// bytes go into an unnamed file in that directory, named only once whole and synced, so
// the path holds the complete file or nothing, however the process ends. Where the file
// system makes no unnamed files, the file is created at its name and then written; when
// the bytes cannot all be written, synced and closed, the partial file is removed again
// (while its name still refers to it). A complete file that fails a later check stays.
CreatedIdentity writeExclusive(std::span<const std::uint8_t> bytes, const std::string& path,
                               const CreatedIdentity& expectedParentIdentity);

// Open flags of an existing image file relative to its parent.
int imageFileFlags();

}  // namespace commands
