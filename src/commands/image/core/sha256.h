// Streaming SHA-256 with the hex form every digest of the image commands uses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/sha.h>

namespace commands {

class Sha256 {
 public:
  Sha256();
  void update(const void* bytes, std::size_t length);
  // 64 lowercase hexadecimal digits; call once.
  std::string hex();

 private:
  // The one-shot block functions pull in a fraction of libcrypto: no providers,
  // so start-up stays light.
  SHA256_CTX context_;
};

}  // namespace commands
