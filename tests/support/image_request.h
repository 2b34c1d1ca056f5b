// Pieces of image-command requests that every end-to-end test needs.
#pragma once
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace image_request {

inline constexpr const char* requestId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// {"device", "inode"} of the entry at path, as lstat reports it (a failed test when it cannot).
nlohmann::json identity(const std::string& path);

// Limits that no test fixture comes near: 64 MiB in and out, 100 MP, 4096 MiB.
nlohmann::json roomyLimits();

// The lowercase hex SHA-256 of bytes, as replies print digests.
std::string sha256Hex(const void* data, std::size_t size);
template <class Bytes>
std::string sha256Hex(const Bytes& bytes) {
  return sha256Hex(bytes.data(), bytes.size());
}

}  // namespace image_request
