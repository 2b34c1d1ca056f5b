/*
 * Builds the JSON and digest pieces that tests put into image requests or compare with replies.
 */
#include "image_request.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

namespace image_request {

nlohmann::json identity(const std::string& path) {
  struct stat status {};
  // A failure here marks the test failed but does not stop it, so the caller still gets an object.
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return nlohmann::json{{"device", static_cast<std::uint64_t>(status.st_dev)},
                        {"inode", static_cast<std::uint64_t>(status.st_ino)}};
}

nlohmann::json roomyLimits() {
  return nlohmann::json{
      {"max_input_bytes", 64 << 20}, {"max_output_bytes", 64 << 20}, {"max_pixels", 100000000}, {"max_memory_mb", 4096}};
}

std::string sha256Hex(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < length; ++i) {
    // Padding keeps two digits per byte, 0x0a giving "0a", so 32 bytes make 64 characters.
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

}  // namespace image_request
