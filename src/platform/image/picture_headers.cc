// GIF, BMP and WebP: sizes and frame counts from their own headers (their pixels:
// picture_decoder.cc). Only extract reads these; the image commands refuse them.
#include <algorithm>
#include <cstdlib>

#include "base/endian.h"
#include "platform/image/container_header.h"

namespace platform {

namespace {

using base::littleEndian16;
using base::littleEndian24;
using base::littleEndian32;

// A GIF's blocks are walked to count its images; a file with more blocks is not read.
constexpr int maxGifBlocks = 1 << 16;
constexpr int maxWebpChunks = 4096;

ContainerHeader sized(Container container, std::size_t count, std::int64_t width, std::int64_t height) {
  ContainerHeader header;
  header.container = container;
  header.count = count;
  if (width > 0 && height > 0)
    header.properties = Json{{property::pixelWidth, width}, {property::pixelHeight, height}};
  return header;
}

// Skips a run of GIF data sub-blocks (each a length byte and that many bytes, ended by
// a zero length); false when the data ends first.
bool skipSubBlocks(const ByteReader& reader, std::uint64_t& at) {
  for (std::uint8_t length = 0;; at += length) {
    if (!reader.readAt(at++, &length, 1)) return false;
    if (length == 0) return true;
  }
}

}  // namespace

ContainerHeader readGifHeader(const ByteReader& reader) {
  std::uint8_t screen[13];
  if (!reader.readAt(0, screen, 13)) return sized(Container::gif, 0, 0, 0);
  // The logical screen, then each image: a descriptor, an optional colour table and
  // its compressed data; extensions between them are skipped.
  auto colourTable = [](std::uint8_t flags) -> std::uint64_t { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; };
  std::uint64_t at = 13 + colourTable(screen[10]);
  std::size_t images = 0;
  for (int blocks = 0; blocks < maxGifBlocks; ++blocks) {
    std::uint8_t introducer = 0;
    if (!reader.readAt(at, &introducer, 1) || introducer == 0x3B) break;
    if (introducer == 0x2C) {
      std::uint8_t descriptor[10];
      if (!reader.readAt(at, descriptor, 10)) break;
      at += 10 + colourTable(descriptor[9]) + 1;  // the LZW code size byte
      if (!skipSubBlocks(reader, at)) break;
      ++images;
    } else if (introducer == 0x21) {
      at += 2;
      if (!skipSubBlocks(reader, at)) break;
    } else {
      break;
    }
  }
  return sized(Container::gif, images, littleEndian16(screen + 6), littleEndian16(screen + 8));
}

ContainerHeader readBmpHeader(const ByteReader& reader) {
  std::uint8_t head[26];
  if (!reader.readAt(0, head, 26)) return sized(Container::bmp, 1, 0, 0);
  if (littleEndian32(head + 14) == 12) return sized(Container::bmp, 1, littleEndian16(head + 18), littleEndian16(head + 20));
  // A negative height stores the rows top-down.
  const auto width = static_cast<std::int32_t>(littleEndian32(head + 18));
  const auto height = static_cast<std::int32_t>(littleEndian32(head + 22));
  return sized(Container::bmp, 1, width, height == INT32_MIN ? 0 : std::abs(height));
}

ContainerHeader readWebpHeader(const ByteReader& reader) {
  std::uint8_t chunk[30];
  if (!reader.readAt(0, chunk, 30)) return sized(Container::webp, 0, 0, 0);
  const std::uint8_t* payload = chunk + 20;
  if (std::equal(chunk + 12, chunk + 16, "VP8 ") && payload[3] == 0x9D && payload[4] == 0x01 && payload[5] == 0x2A)
    return sized(Container::webp, 1, littleEndian16(payload + 6) & 0x3FFF, littleEndian16(payload + 8) & 0x3FFF);
  if (std::equal(chunk + 12, chunk + 16, "VP8L") && payload[0] == 0x2F) {
    const std::uint32_t bits = littleEndian32(payload + 1);
    return sized(Container::webp, 1, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (!std::equal(chunk + 12, chunk + 16, "VP8X")) return sized(Container::webp, 0, 0, 0);
  const std::int64_t width = littleEndian24(payload + 4) + 1;
  const std::int64_t height = littleEndian24(payload + 7) + 1;
  constexpr std::uint8_t animationFlag = 0x02;
  if (!(payload[0] & animationFlag)) return sized(Container::webp, 1, width, height);
  // An animation holds one ANMF chunk per frame.
  std::size_t frames = 0;
  std::uint64_t at = 12;
  for (int chunks = 0; chunks < maxWebpChunks; ++chunks) {
    std::uint8_t head[8];
    if (!reader.readAt(at, head, 8)) break;
    if (std::equal(head, head + 4, "ANMF")) ++frames;
    at += 8 + static_cast<std::uint64_t>(littleEndian32(head + 4)) + (littleEndian32(head + 4) & 1);
  }
  return sized(Container::webp, frames, width, height);
}

}  // namespace platform
