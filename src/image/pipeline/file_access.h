// File access anchored to pinned identities: paths are walked from "/" one directory
// at a time without following links, identities are proved after the fact, outputs
// are created exclusively and verified at their path. Failures throw ImageHelperError.
#pragma once
#include <span>
#include <string>
#include <utility>

#include "image/pipeline/facts.h"

// An owned file descriptor, closed exactly once.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close(2)'s result; the descriptor is gone either way.
  int close();

 private:
  int fd_ = -1;
};

struct ImageParent {
  Descriptor directory;
  std::string leaf;
};

// The directory holding the path's last piece, reached from "/" without links.
ImageParent openImageParent(const std::string& path);

// Identity of an open directory.
CreatedIdentity descriptorIdentity(const Descriptor& directory);

// The path leads through a directory with parentIdentity to a regular, singly linked
// file with leafIdentity.
void verifyImagePath(const std::string& path, const CreatedIdentity& parentIdentity,
                     const CreatedIdentity& leafIdentity);

// Creates path (mode 0600, never replacing anything) in the directory pinned by
// expectedParentIdentity, writes and syncs every byte, and returns its identity.
CreatedIdentity writeExclusive(std::span<const std::uint8_t> bytes, const std::string& path,
                               const CreatedIdentity& expectedParentIdentity);

// Open flags of an existing image file relative to its parent.
int imageFileFlags();
