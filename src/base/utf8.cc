/*
 * Decodes text one code point at a time with utf8proc and repairs, trims, counts, cuts or converts
 * it. Counting and cutting share one grapheme walk, so a cut at n characters agrees with the
 * count. Each loop moves at least one byte even on ill-formed input, so all of them end. Text from
 * outside goes through validUtf8 or utf8FromWideText before the functions that expect valid UTF-8.
 */
#include "base/utf8.h"

#include <utf8proc.h>

#include <cstdint>

namespace base {

namespace {

const auto* bytesOf(std::string_view text) { return reinterpret_cast<const utf8proc_uint8_t*>(text.data()); }

void appendCodePoint(std::string& out, utf8proc_int32_t codePoint) {
  utf8proc_uint8_t buffer[4];
  const auto length = utf8proc_encode_char(codePoint, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Clusters from the start of text, stopping where cluster number limit + 1 would begin.
struct GraphemeWalk {
  std::int64_t clusters = 0;
  std::size_t bytes = 0;  // where the walk stopped
};

GraphemeWalk walkGraphemes(std::string_view text, std::int64_t limit) {
  GraphemeWalk walk;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t codePoint = 0;
    auto length = utf8proc_iterate(bytesOf(text) + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    if (length <= 0) {
      // An ill-formed byte is walked as one U+FFFD, so the position still advances.
      length = 1;
      codePoint = 0xFFFD;
    }
    // The first code point opens a cluster without asking utf8proc. state carries context between
    // calls, which rules such as paired flag symbols need.
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codePoint, &state)) {
      // Checked only where a new cluster would begin, so trailing marks stay with their base: for
      // "e", U+0301, "x" and limit 1, the walk stops at byte 3.
      if (walk.clusters == limit) {
        walk.bytes = at;
        return walk;
      }
      ++walk.clusters;
    }
    previous = codePoint;
    at += static_cast<std::size_t>(length);
  }
  walk.bytes = text.size();
  return walk;
}

}  // namespace

std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    utf8proc_int32_t codePoint = 0;
    const auto length = utf8proc_iterate(bytesOf(bytes) + at, static_cast<utf8proc_ssize_t>(bytes.size() - at), &codePoint);
    if (length <= 0) {
      appendCodePoint(out, 0xFFFD);
      // Skips one byte only, so the next is examined afresh: E2 82 followed by "A" gives two
      // U+FFFD and then "A".
      ++at;
      continue;
    }
    out.append(bytes.substr(at, static_cast<std::size_t>(length)));
    at += static_cast<std::size_t>(length);
  }
  return out;
}

bool isWhiteSpaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimmed(std::string_view text) {
  // Walk forward once, remembering where the last non-blank code point ends.
  std::size_t at = 0, begin = text.size(), end = 0;
  while (at < text.size()) {
    utf8proc_int32_t codePoint = 0;
    auto length = utf8proc_iterate(bytesOf(text) + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    if (length <= 0) length = 1;  // not reached for valid input; never loops
    if (!isWhiteSpaceOrNewline(static_cast<char32_t>(codePoint))) {
      // begin equal to the text's size means no non-blank has been seen. For " a b " begin becomes
      // 1 and end 4, keeping the inner space.
      if (begin == text.size()) begin = at;
      end = at + static_cast<std::size_t>(length);
    }
    at += static_cast<std::size_t>(length);
  }
  // Blank or empty text leaves end at 0, which gives an empty string.
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::int64_t characterCount(std::string_view text) { return walkGraphemes(text, INT64_MAX).clusters; }

std::string firstCharacters(std::string_view text, std::int64_t count) {
  // A negative limit would never match the cluster count and the walk would return the whole text.
  if (count <= 0) return std::string();
  return std::string(text.substr(0, walkGraphemes(text, count).bytes));
}

std::optional<std::string> utf8FromWideText(std::string_view bytes, int unitBytes, bool bigEndian) {
  const auto width = static_cast<std::size_t>(unitBytes);
  if (bytes.size() % width != 0) return std::nullopt;
  auto unitAt = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      // Takes the most significant byte first in either order, so 00 41 big-endian and 41 00
      // little-endian both give 0x41.
      const auto byte = static_cast<std::uint8_t>(bytes[at + (bigEndian ? i : width - 1 - i)]);
      value = value << 8 | byte;
    }
    return value;
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += width) {
    std::uint32_t codePoint = unitAt(at);
    if (unitBytes == 2 && codePoint >= 0xD800 && codePoint < 0xDC00) {
      if (at + width >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unitAt(at + width);
      if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra step below passes the low unit.
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
      at += width;
    } else if ((codePoint >= 0xD800 && codePoint < 0xE000) || codePoint > 0x10FFFF) {
      return std::nullopt;
    }
    appendCodePoint(out, static_cast<utf8proc_int32_t>(codePoint));
  }
  return out;
}

}  // namespace base
