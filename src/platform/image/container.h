// The containers the image source recognises, and sniffing of the container a file's
// first bytes announce.
#pragma once
#include <cstdint>
#include <span>

namespace platform {

enum class Container { none, jpeg, png, heic, tiff, gif, bmp, webp };

inline constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Bytes the sniffer looks at.
inline constexpr std::size_t sniffBytes = 64;

// Which container the first bytes announce, without parsing further. HEIF brands of
// HEVC (or generic HEIF, whose items the HEIC module checks) are HEIC; AV1 is not.
Container sniffContainer(std::span<const std::uint8_t> prefix);

}  // namespace platform
