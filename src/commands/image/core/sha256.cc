/*
 * Wraps the OpenSSL SHA-256 context and writes the digest as hex. The define must come before the
 * include, because the OpenSSL header reads it when declaring these deprecated functions.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "commands/image/core/sha256.h"

namespace commands {

Sha256::Sha256() { SHA256_Init(&context_); }

void Sha256::update(const void* bytes, std::size_t length) { SHA256_Update(&context_, bytes, length); }

std::string Sha256::hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context_);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    // High half first: 0x3c gives "3c".
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
  }
  return out;
}

}  // namespace commands
