// Trimming, character counting, UTF-8 repair and extensions: the rules every extract
// reply is measured by.
#include <gtest/gtest.h>

#include "extract/extract.h"
#include "extract/text.h"

namespace {

TEST(Trimmed, RemovesWhiteSpaceAndLineBreaksAtBothEndsOnly) {
  // Unicode spaces and separators count as white space, and blank lines inside the text stay. The
  // space before a lone U+0301 is removed although the two would display as one character, so
  // trimming goes by code point and not by perceived character.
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
  // Counts grapheme clusters, not bytes or code points. Four regional indicators pair up into 2
  // flags, and CR LF is 1 while LF CR is 2. In the last case the dotless i and its diaeresis join,
  // so six code points give 5.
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
  // A cut-off lead byte gives one U+FFFD. In ED A0 80 the second byte cannot follow the first, so
  // each of the three bytes is replaced separately. The NUL case passes its length, since the
  // literal alone would end at the NUL.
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

TEST(PathExtension, LastComponentAfterLastFullStop) {
  // The result is in lower case and has no full stop. A full stop in a directory name does not
  // count, and a path ending in a slash has an empty last component. Unlike std::filesystem,
  // ".pdf" is all extension.
  const std::pair<std::string, std::string> cases[] = {
      {"letter.pdf", "pdf"},      {"/scans/Scan.PDF", "pdf"},  {"a/b.c/archive.tar.GZ", "gz"},
      {"dir.pdf/notes", ""},      {"noextension", ""},         {"trailing.", ""},
      {".pdf", "pdf"},            {"photo.JpEg", "jpeg"},      {"x.pdf/", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(pathExtension(path), expected) << path;
}

}  // namespace
