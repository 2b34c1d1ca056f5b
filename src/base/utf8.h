// UTF-8 text as the replies count and cut it: made valid, trimmed at both ends, counted
// and cut in user-perceived characters (extended grapheme clusters, through utf8proc).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Valid UTF-8 in, the same bytes out; every ill-formed sequence (a lone surrogate,
// a cut sequence, a stray byte) becomes U+FFFD, so that the reply can always be encoded.
std::string validUtf8(std::string_view bytes);

// Whether a code point is white space or a line break (Unicode White_Space: tab, line
// feed to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool isWhiteSpaceOrNewline(char32_t codePoint);

// text without white space and line breaks at either end; nothing inside changes.
// text must be valid UTF-8.
std::string trimmed(std::string_view text);

// Extended grapheme clusters in text (valid UTF-8); CR LF counts as one.
std::int64_t characterCount(std::string_view text);

// The first count user-perceived characters of text (valid UTF-8); all of it when it
// has no more.
std::string firstCharacters(std::string_view text, std::int64_t count);

// UTF-16 (unitBytes 2) or UTF-32 (unitBytes 4) in the given byte order, as UTF-8.
// Nothing when it is ill-formed: a cut unit, a lone surrogate, a value past U+10FFFF.
std::optional<std::string> utf8FromWideText(std::string_view bytes, int unitBytes, bool bigEndian);

}  // namespace base
