// Random access to the bytes of one untrusted file or buffer, for header parsers.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace platform {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::uint64_t size() const = 0;
  // Fills exactly length bytes at offset; false when out of range or on I/O error.
  virtual bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const = 0;

  // Up to length bytes at offset (fewer at the end of the data); empty on error.
  std::vector<std::uint8_t> readUpTo(std::uint64_t offset, std::size_t length) const;
  // All the bytes at once when they are already in memory; nothing for a file.
  virtual std::optional<std::span<const std::uint8_t>> contiguous() const { return std::nullopt; }
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const override;
  std::optional<std::span<const std::uint8_t>> contiguous() const override { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Owns a descriptor of a regular file; reads with pread, never moving a file offset.
// Small reads are served from one cached block, so a header walk costs few system calls.
class FileReader final : public ByteReader {
 public:
  // Opens path read-only without waiting on FIFOs; refuses anything but a regular file.
  static std::unique_ptr<FileReader> open(const std::string& path);

  std::uint64_t size() const override { return size_; }
  bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const override;

 private:
  FileReader(base::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  base::UniqueFd fd_;
  std::uint64_t size_;
  mutable std::vector<std::uint8_t> block_;
  mutable std::uint64_t blockStart_ = 0;
};

}  // namespace platform
