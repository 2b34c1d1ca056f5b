// Streaming SHA-256 with the hex form every digest of the image commands uses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace commands {

class Sha256 {
 public:
  Sha256();
  void update(const void* bytes, std::size_t length);
  // 64 lowercase hexadecimal digits; call once.
  std::string hex();

 private:
  std::uint32_t state_[8];
  std::uint64_t length_ = 0;  // bytes taken so far
  unsigned char pending_[64];  // the start of a block not yet whole
};

// The block function, for a test of both ways: the processor's SHA instructions where
// the C library found them active (shaInstructions()), else plain C++.
void sha256Blocks(std::uint32_t state[8], const unsigned char* blocks, std::size_t count, bool withShaInstructions);
bool shaInstructions();

}  // namespace commands
