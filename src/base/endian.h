// Fixed-width integers stored most or least significant byte first, read from bytes the
// caller has already bounds-checked.
#pragma once
#include <cstddef>
#include <cstdint>

namespace base {

// Each step moves the held bytes up by eight bits and adds the next, so 0x12, 0x34 gives 0x1234.
// Beyond eight Bytes the leading ones would be shifted out.
template <std::size_t Bytes>
constexpr std::uint64_t bigEndian(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < Bytes; ++i) value = value << 8 | p[i];
  return value;
}

template <std::size_t Bytes>
constexpr std::uint64_t littleEndian(const std::uint8_t* p) {
  std::uint64_t value = 0;
  // Walks from the last byte to the first, so 0x34, 0x12 gives 0x1234. The test compares before it
  // decrements, so index 0 is still read and the unsigned counter ends the loop properly.
  for (std::size_t i = Bytes; i-- > 0;) value = value << 8 | p[i];
  return value;
}

constexpr std::uint16_t bigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>(bigEndian<2>(p)); }
// Three bytes leave the top eight bits of the result zero.
constexpr std::uint32_t bigEndian24(const std::uint8_t* p) { return static_cast<std::uint32_t>(bigEndian<3>(p)); }
constexpr std::uint32_t bigEndian32(const std::uint8_t* p) { return static_cast<std::uint32_t>(bigEndian<4>(p)); }
constexpr std::uint64_t bigEndian64(const std::uint8_t* p) { return bigEndian<8>(p); }
constexpr std::uint16_t littleEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>(littleEndian<2>(p)); }
constexpr std::uint32_t littleEndian24(const std::uint8_t* p) { return static_cast<std::uint32_t>(littleEndian<3>(p)); }
constexpr std::uint32_t littleEndian32(const std::uint8_t* p) { return static_cast<std::uint32_t>(littleEndian<4>(p)); }

}  // namespace base
