// The containers the image source recognises, their type identifiers, and sniffing of
// the container a file's first bytes announce.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

enum class Container { none, jpeg, png, heic, tiff, gif, bmp, webp };

// "public.jpeg", "public.png", "public.heic", "public.tiff", "com.compuserve.gif",
// "com.microsoft.bmp", "org.webmproject.webp"; "" for none.
std::string_view typeIdentifier(Container container);

// A big-endian 32-bit field, as PNG chunks and ISO boxes store lengths and sizes.
inline std::uint32_t bigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Bytes the sniffer looks at.
inline constexpr std::size_t sniffBytes = 64;

// Which container the first bytes announce, without parsing further. HEIF brands of
// HEVC (or generic HEIF, whose items the HEIC module checks) are HEIC; AV1 is not.
Container sniffContainer(std::span<const std::uint8_t> prefix);

}  // namespace platform
