// Written here rather than taken from libcrypto, whose constructor asks the processor
// for its features on every run of every command: a few dozen microseconds in a VM.
#include "commands/image/core/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#include <sys/platform/x86.h>
#endif

namespace commands {

namespace {

// Indexed by round. Both block functions read this table, the instruction path four entries at a
// time, so the order matters to both.
constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t initialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Valid for n from 1 to 31: with 0, the left shift would be by 32, which is undefined. The callers
// pass 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void portableBlocks(std::uint32_t state[8], const unsigned char* data, std::size_t count) {
  for (; count > 0; --count, data += 64) {
    std::uint32_t w[64];
    // Message words are big-endian: bytes 61 62 63 80 become 0x61626380. Each byte is widened to
    // unsigned first, since shifting a promoted int by 24 could reach the sign bit.
    for (int t = 0; t < 16; ++t)
      w[t] = std::uint32_t{data[4 * t]} << 24 | std::uint32_t{data[4 * t + 1]} << 16 |
             std::uint32_t{data[4 * t + 2]} << 8 | std::uint32_t{data[4 * t + 3]};
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                               roundConstants[t] + w[t];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Reassigned from h down to a, so that each variable takes its neighbour's value from before
      // this round.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the state it started from, modulo 2^32, and chains into the
    // next block.
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  }
}

#if defined(__x86_64__)
// Four rounds at a time; the state is kept as the lanes ABEF and CDGH, as the
// instructions want it, and the schedule in four registers that take turns.
__attribute__((target("sha,sse4.1"))) void shaInstructionBlocks(std::uint32_t state[8], const unsigned char* data,
                                                                 std::size_t count) {
  // Reverses the bytes within each 32-bit lane, as the message is big-endian and the processor
  // little-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // Register names list lanes from high to low. The shuffles turn DCBA and HGFE into ABEF and
  // CDGH; the end of the function undoes this.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
  for (; count > 0; --count, data += 64) {
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      // The four registers form a ring: in group 5, current is w[1], previous w[0] and next w[2].
      __m128i& current = w[group & 3];
      __m128i& previous = w[(group + 3) & 3];
      __m128i& next = w[(group + 1) & 3];
      __m128i words =
          _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * group)));
      // Two rounds, using the low two words. The result is the new ABEF and the old abef serves as
      // the new CDGH, so the names trade roles until the second call below restores them.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
      // Completes words 16 to 63, four per group from group 3 to 14. The alignr supplies the words
      // seven back, so it must read previous before msg1 overwrites it below.
      if (group >= 3 && group <= 14)
        next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(current, previous, 4)), current);
      words = _mm_shuffle_epi32(words, 0x0e);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
      // Starts the words that msg2 completes two groups later; after group 12 no further words are
      // needed.
      if (group >= 1 && group <= 12) previous = _mm_sha256msg1_epu32(previous, current);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  dcba = _mm_blend_epi16(feba, dchg, 0xf0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}
#endif

}  // namespace

// All three features are required: beside the SHA rounds, the block function uses SSSE3 byte
// shuffles and SSE4.1 blends.
bool shaInstructions() {
#if defined(__x86_64__)
  // Read from what the dynamic loader found at start-up: no question to the processor.
  static const bool active = CPU_FEATURE_ACTIVE(SHA) && CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1);
  return active;
#else
  return false;
#endif
}

// Pass true only where shaInstructions() holds, or the processor may fault on an unknown
// instruction. Other architectures ignore the flag.
void sha256Blocks(std::uint32_t state[8], const unsigned char* blocks, std::size_t count, bool withShaInstructions) {
#if defined(__x86_64__)
  if (withShaInstructions) return shaInstructionBlocks(state, blocks, count);
#endif
  portableBlocks(state, blocks, count);
}

Sha256::Sha256() { std::memcpy(state_, initialState, sizeof state_); }

void Sha256::update(const void* bytes, std::size_t length) {
  // Also keeps a null pointer, as an empty vector may give, away from memcpy.
  if (length == 0) return;
  const auto* data = static_cast<const unsigned char*>(bytes);
  const bool fast = shaInstructions();
  std::size_t held = static_cast<std::size_t>(length_ % 64);
  length_ += length;
  // With 40 bytes held and 100 arriving, 24 complete the pending block, 64 are hashed straight
  // from the caller's memory and 12 are kept.
  if (held > 0) {
    const std::size_t take = std::min(length, 64 - held);
    std::memcpy(pending_ + held, data, take);
    data += take, length -= take, held += take;
    if (held < 64) return;
    sha256Blocks(state_, pending_, 1, fast);
  }
  sha256Blocks(state_, data, length / 64, fast);
  std::memcpy(pending_, data + length / 64 * 64, length % 64);
}

std::string Sha256::hex() {
  // Taken before the padding goes through update(), which advances length_ too.
  const std::uint64_t bits = length_ * 8;
  unsigned char tail[72] = {0x80};
  const std::size_t held = static_cast<std::size_t>(length_ % 64);
  // Padding runs to byte 56 of a block, leaving 8 for the bit count. With 55 held it is 1 byte;
  // with 56 it is 64, spilling into another block, hence the 72-byte tail.
  const std::size_t padding = (held < 56 ? 56 : 120) - held;
  for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  update(tail, padding + 8);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint32_t word : state_)
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(word >> shift) & 0xf];
  return out;
}

}  // namespace commands
