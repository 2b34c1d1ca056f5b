/*
 * Sends bytes through real pipes into readRequestFrom, which returns either the parsed object or
 * an error message. Most tests go through readFromPipe, which writes from a second thread, and
 * compare refusals through errorOf. They cover the size bound, the accepted shapes, wide
 * encodings, what may follow the object, and a failing read.
 */
#include "frame/request.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

using namespace frame;

namespace {

// Writes bytes into a pipe from another thread and reads the request from its end.
std::variant<Json, std::string> readFromPipe(const std::string& bytes, std::size_t maximum) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A pipe holds a limited amount, so writing a large input before anyone reads would block for
  // good on a single thread.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t put = write(fds[1], bytes.data() + done, bytes.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    // Gives the reader its end of file; while a write end is open, a read on the empty pipe keeps
    // waiting.
    close(fds[1]);
  });
  auto result = readRequestFrom(fds[0], maximum);
  // Must come before the join: a writer blocked on a full pipe would never finish while the read
  // end stayed open and unread.
  close(fds[0]);
  writer.join();
  return result;
}

std::string errorOf(const std::variant<Json, std::string>& result) {
  auto* message = std::get_if<std::string>(&result);
  // This text matches no expected message, so a request accepted by mistake fails the comparison.
  return message ? *message : std::string("<parsed>");
}

TEST(ReadRequest, BoundsAreExact) {
  // A JSON object padded with blanks to exactly the bound.
  std::string exact = "{\"a\":1}" + std::string(100 - 7, ' ');
  ASSERT_EQ(exact.size(), 100u);
  auto accepted = readFromPipe(exact, 100);
  ASSERT_TRUE(std::holds_alternative<Json>(accepted));
  EXPECT_EQ(std::get<Json>(accepted)["a"], 1);
  // The extra byte is a blank, which would be valid after the object, so only the length can cause
  // the refusal.
  EXPECT_EQ(errorOf(readFromPipe(exact + " ", 100)), "request exceeds 100 bytes");
}

TEST(ReadRequest, NeverTakesMoreThanOneByteBeyondTheBound) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string bytes(10000, ' ');
  // Written with no reader running yet, so the bytes must fit into the pipe's own buffer.
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), 10000);
  close(fds[1]);
  EXPECT_EQ(errorOf(readRequestFrom(fds[0], 5000)), "request exceeds 5000 bytes");
  char rest[10000];
  // One byte past the bound is enough to tell too long from exactly full: 5001 are taken and 4999
  // remain.
  EXPECT_EQ(read(fds[0], rest, sizeof rest), 10000 - 5001);
  close(fds[0]);
}

TEST(ReadRequest, ShapesOfInput) {
  struct Case {
    std::string input;
    std::string error;  // empty: parsed
  } cases[] = {
      {"", ""},
      {"{}", ""},
      {" {\"k\": [1, 2.5, null]} \n", ""},
      {"[]", "request is not a JSON object"},
      {"7", "request is not a JSON object"},
      {"\"text\"", "request is not a JSON object"},
      {"{", "request is not a JSON object"},
      {"{} {}", "request is not a JSON object"},
      {"{\"a\":\"\xff\"}", "request is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto result = readFromPipe(c.input, defaultRequestBytes);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<Json>(result)) << c.input;
      // Empty input comes through here as well: it is accepted and yields an object.
      EXPECT_TRUE(std::get<Json>(result).is_object()) << c.input;
    } else {
      EXPECT_EQ(errorOf(result), c.error) << c.input;
    }
  }
}

// text (ASCII and one astral character) in UTF-16 or UTF-32, with or without a mark.
std::string wide(const std::u32string& text, int unitBytes, bool bigEndian, bool mark) {
  std::vector<std::uint32_t> units;
  // The mark is added as an ordinary unit, so it takes the chosen byte order: FF FE in
  // little-endian UTF-16, FE FF in big-endian.
  if (mark) units.push_back(0xFEFF);
  for (char32_t c : text) {
    if (unitBytes == 2 && c > 0xFFFF) {
      // Surrogate pair: U+1F4C4 less 0x10000 is 0xF4C4, whose upper bits 0x3D give D83D and whose
      // low ten bits 0xC4 give DCC4.
      units.push_back(0xD800 + ((c - 0x10000) >> 10));
      units.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units.push_back(c);
    }
  }
  std::string out;
  for (std::uint32_t unit : units)
    for (int i = 0; i < unitBytes; ++i) {
      // Big-endian UTF-32 shifts by 24, 16, 8, 0; little-endian runs the other way.
      const int shift = 8 * (bigEndian ? unitBytes - 1 - i : i);
      out += static_cast<char>((unit >> shift) & 0xFF);
    }
  return out;
}

TEST(ReadRequest, WideEncodingsAreReadAsThePlatformReaderReadsThem) {
  const std::u32string text = U"{\"path\": \"/tmp/\U0001F4C4.pdf\"}";
  for (int unitBytes : {2, 4})
    for (bool bigEndian : {false, true})
      for (bool mark : {true, false}) {
        SCOPED_TRACE(std::to_string(unitBytes) + (bigEndian ? " BE" : " LE") + (mark ? " marked" : ""));
        // Without a mark, width and byte order have to be found from the bytes alone.
        auto result = readFromPipe(wide(text, unitBytes, bigEndian, mark), defaultRequestBytes);
        ASSERT_TRUE(std::holds_alternative<Json>(result)) << errorOf(result);
        EXPECT_EQ(std::get<Json>(result)["path"], "/tmp/\U0001F4C4.pdf");
      }
  auto marked = readFromPipe("\xEF\xBB\xBF{\"a\": 1}", defaultRequestBytes);
  ASSERT_TRUE(std::holds_alternative<Json>(marked));
  EXPECT_EQ(std::get<Json>(marked)["a"], 1);

  std::string lone = wide(U"{\"a\": \"x\"}", 2, false, true);
  // The last three units are x, the quote and the brace, so x starts 6 bytes from the end. The
  // length 2 is needed because the replacement begins with a NUL.
  lone.replace(lone.size() - 6, 2, "\x00\xD8", 2);  // the x becomes a lone high surrogate
  // A single byte after whole two-byte units leaves half a unit.
  std::string cut = wide(U"{}", 2, false, true) + "\x20";
  std::string beyond = wide(U"{\"a\": \"x\"}", 4, true, true);
  // The x is 00 00 00 78, starting 12 bytes from the end; changing its second byte gives 00 11 00
  // 78, above the last code point U+10FFFF.
  beyond[beyond.size() - 11] = 0x11;  // the x becomes U+110078
  for (const std::string& bad : {lone, cut, beyond}) EXPECT_EQ(errorOf(readFromPipe(bad, 100)), "request is not a JSON object");
}

TEST(ReadRequest, OnlyWhiteSpaceMayFollowTheObject) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs. As plain literals, "{}\0" would arrive as "{}" and be
  // accepted.
  for (const std::string& bad : {"{\"path\": \"/a.png\"}\0{garbage"s, "{}\0"s, "{\"a\": \"b\0\"}"s, "{} x"s})
    EXPECT_EQ(errorOf(readFromPipe(bad, 100)), "request is not a JSON object") << bad;
  EXPECT_TRUE(std::holds_alternative<Json>(readFromPipe("{}\r\n\t ", 100)));
}

TEST(ReadRequest, ReadErrorIsReported) {
  EXPECT_EQ(errorOf(readRequestFrom(-1, 10)), "cannot read request");
}

}  // namespace
