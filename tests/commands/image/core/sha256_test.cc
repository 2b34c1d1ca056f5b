/*
 * Checks the Sha256 class and the block function beneath it. Fixed messages with known digests
 * test the class by itself, then pseudorandom messages of many lengths are compared with
 * libcrypto's digest of the same bytes. Where the processor has the instructions, each of these
 * messages first goes through both block functions, whose states must agree. The class then hashes
 * it once whole and once in pieces.
 */
#include "commands/image/core/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

using commands::Sha256;

// Each byte gives two digits, high half first, so 0xa5 becomes "a5".
std::string libcryptoHex(const std::vector<unsigned char>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) (out += digits[digest[i] >> 4]) += digits[digest[i] & 0xf];
  return out;
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string message;
    std::size_t repeat;
    const char* digest;
  };
  const Case cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256 hash;
    for (std::size_t i = 0; i < c.repeat; ++i) hash.update(c.message.data(), c.message.size());
    EXPECT_EQ(hash.hex(), c.digest) << c.message.substr(0, 8) << " x" << c.repeat;
  }
}

// Every length around the padding's edges and the block size, fed whole and in uneven
// pieces, through both block functions, against libcrypto.
TEST(Sha256, EveryWayMatchesLibcrypto) {
  // The fixed seed makes a failing length fail again on the next run.
  std::mt19937 random(7);
  std::vector<unsigned char> bytes(1200);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  // SHA-256's starting state, needed because sha256Blocks works on a bare state.
  constexpr std::uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // Every length up to 200, then steps of 37 up to 1199.
  for (std::size_t length = 0; length <= bytes.size(); length += length < 200 ? 1 : 37) {
    const std::vector<unsigned char> message(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    const std::string expected = libcryptoHex(message);
    if (commands::shaInstructions()) {
      // The class takes the instructions here; the plain blocks must agree with them.
      std::vector<std::uint32_t> plain(initial, initial + 8), instructions(plain);
      // Only whole blocks are passed, without padding, so below 64 bytes both states stay as they
      // began.
      commands::sha256Blocks(plain.data(), message.data(), length / 64, false);
      commands::sha256Blocks(instructions.data(), message.data(), length / 64, true);
      EXPECT_EQ(plain, instructions) << length;
    }
    Sha256 whole;
    whole.update(message.data(), message.size());
    EXPECT_EQ(whole.hex(), expected) << length;
    Sha256 pieces;
    // Steps run 1, 4, 13, 40, 50, 9 and stay between 1 and 71, so some pieces are longer than a
    // block.
    for (std::size_t at = 0, step = 1; at < length; at += step, step = step * 3 % 71 + 1)
      pieces.update(message.data() + at, std::min(step, length - at));
    EXPECT_EQ(pieces.hex(), expected) << length << " in pieces";
  }
}

}  // namespace
