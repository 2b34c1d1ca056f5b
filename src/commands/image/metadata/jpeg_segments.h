// JPEG segment reading and writing: the exact ICC profile from APP2 chunks, the JPEG
// density from decoder properties, and the rebuild of encoder output with exactly the
// given profile and density. Pure functions over byte buffers; failures throw
// ImageHelperError.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "base/json.h"
#include "commands/image/core/facts.h"

namespace commands {

// Largest ICC profile read or written anywhere in the image commands.
inline constexpr std::size_t maxICCProfileBytes = 4194304;
// Profile bytes in one APP2 chunk: 65535 - 2 length bytes - 14 header bytes.
inline constexpr std::size_t maxICCChunkBytes = 65519;

// The profile assembled from the APP2 ICC chunks before the first SOS/EOI, or nothing
// when there is none.
std::optional<Bytes> jpegICCProfile(std::span<const std::uint8_t> data);

// Whole-DPI density from the "{JFIF}" dictionary (unit 1) or else "DPIWidth"/"DPIHeight"
// of a decoder property dictionary; nothing when neither value is there.
std::optional<Density> jpegDensity(const Json& properties);

// A finite number greater than zero, or nothing (missing, not a number, 0, NaN, inf).
std::optional<double> finitePositiveDouble(const Json* value);

// SOI, own JFIF APP0 (when density is given), APP2 ICC chunks, then the encoder's
// non-application segments and everything from SOS on.
Bytes jpegWithICC(std::span<const std::uint8_t> encoded, std::span<const std::uint8_t> icc,
                  const std::optional<Density>& density, std::int64_t maxBytes);

}  // namespace commands
