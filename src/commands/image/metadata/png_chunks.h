// PNG chunk reading and writing: the exact ICC profile from iCCP, the density a PNG
// can carry, and the rebuild of encoder output with exactly the given profile. Pure
// functions over byte buffers; failures throw ImageHelperError.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "commands/image/core/facts.h"
#include "platform/image/container.h"

namespace commands {

// The inflated profile of the one iCCP chunk, or nothing when there is none.
std::optional<Bytes> pngICCProfile(std::span<const std::uint8_t> data);

// The big-endian 32-bit value at offset.
std::uint32_t pngLength(std::span<const std::uint8_t> data, std::size_t offset);

// One zlib stream inflated to 1 ... maximum bytes; throws otherwise.
Bytes zlibDecompress(std::span<const std::uint8_t> data, std::size_t maximum);

// The exact DPI that the nearest whole number of pixels per metre stands for.
Rational pngRepresentableDPI(double dpi);

// Signature, IHDR, own iCCP, then the encoder's critical chunks and pHYs in order.
Bytes pngWithICC(std::span<const std::uint8_t> encoded, std::span<const std::uint8_t> icc, std::int64_t maxBytes);

// One zlib stream at level 9.
Bytes zlibCompress(std::span<const std::uint8_t> data);

std::uint32_t pngCRC32(std::span<const std::uint8_t> data);

}  // namespace commands
