// Trimming, character counting, cutting and UTF-8 repair: the rules every reply's text
// is measured by.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/utf8.h"

namespace {

using base::characterCount;
using base::firstCharacters;
using base::trimmed;
using base::validUtf8;

TEST(Trimmed, RemovesWhiteSpaceAndLineBreaksAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"  two words \n", "two words"},
      {"line one\n\nline two", "line one\n\nline two"},
      {"\u00a0\u0085\u1680text\u2028\u2029\u3000", "text"},
      {"\u2000\u200a\u202f\u205f x", "x"},
      // Not white space: zero-width space, byte order mark, a lone combining mark.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {" \u0301", "\u0301"},
      {"\r\nCRLF\r\n", "CRLF"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trimmed(input), expected) << input;
}

TEST(CharacterCount, CountsUserPerceivedCharacters) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\r\n", 1},
      {"a\r\nb", 3},
      {"\n\r", 2},
      {"e\u0301", 1},
      {"\u00e9", 1},
      {"\U0001F44D\U0001F3FD", 1},
      {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},
      {"\U0001F469\u200D\U0001F4BB", 1},
      {"\u1100\u1161\u11A8", 1},
      {"na\u0131\u0308ve", 5},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(characterCount(input), expected) << input;
}

TEST(ValidUtf8, ReplacesOnlyIllFormedSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"abc\xff", "abc\ufffd"},
      {"\xc3", "\ufffd"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // a surrogate written as UTF-8
      {"\xc0\xaf", "\ufffd\ufffd"},            // an overlong slash
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(validUtf8(input), expected);
}

TEST(FirstCharacters, CountsUserPerceivedCharacters) {
  const std::string plain(200, 'a');
  EXPECT_EQ(firstCharacters(plain, 160), std::string(160, 'a'));
  EXPECT_EQ(firstCharacters("short", 160), "short");
  EXPECT_EQ(firstCharacters("", 160), "");
  // e + combining acute is one character of three bytes.
  std::string accented;
  for (int i = 0; i < 170; ++i) accented += "e\xCC\x81";
  EXPECT_EQ(firstCharacters(accented, 160), accented.substr(0, 3 * 160));
  // A carriage return and line feed is one character; a flag is one of two code points.
  EXPECT_EQ(firstCharacters("a\r\nb", 2), "a\r\n");
  EXPECT_EQ(firstCharacters("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAAxyz", 2), "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAAx");
}

}  // namespace
