/*
 * Exercises request reading, reply encoding, the memory watchdog, the blocking runner and the
 * platform helpers, each through its public functions. Request tests feed raw bytes through a pipe
 * and look at a variant that holds either the parsed JSON or an error text. Several tests depend
 * on process-wide state: one writes an entire payload before anything reads it, and the last one
 * temporarily redirects file descriptor 2, so its order of flushes and restores matters.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frame/reply.h"
#include "frame/request.h"
#include "frame/watchdog.h"
#include "platform/quiet_stdio.h"
#include "platform/system.h"

namespace {

// Writes bytes into a pipe from another thread and reads the request from its end.
std::variant<Json, std::string> readFromPipe(const std::string& bytes, std::size_t maximum) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A separate thread writes because a pipe holds a limited amount: writing everything first would
  // block once it is full, with nobody reading yet.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t put = write(fds[1], bytes.data() + done, bytes.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    // Closing the write end is what gives the reader its end of input; without it, a request
    // shorter than the bound would wait forever.
    close(fds[1]);
  });
  auto result = readRequestFrom(fds[0], maximum);
  // Closed before the join, so that a writer still blocked on a full pipe is released when the
  // reader stops early at its bound.
  close(fds[0]);
  writer.join();
  return result;
}

// A parsed result becomes a marker text, so a comparison with an expected error fails readably
// instead of throwing on the wrong alternative.
std::string errorOf(const std::variant<Json, std::string>& result) {
  auto* message = std::get_if<std::string>(&result);
  return message ? *message : std::string("<parsed>");
}

TEST(ReadRequest, BoundsAreExact) {
  // A JSON object padded with blanks to exactly the bound.
  std::string exact = "{\"a\":1}" + std::string(100 - 7, ' ');
  ASSERT_EQ(exact.size(), 100u);
  auto accepted = readFromPipe(exact, 100);
  ASSERT_TRUE(std::holds_alternative<Json>(accepted));
  EXPECT_EQ(std::get<Json>(accepted)["a"], 1);
  EXPECT_EQ(errorOf(readFromPipe(exact + " ", 100)), "request exceeds 100 bytes");
}

TEST(ReadRequest, NeverTakesMoreThanOneByteBeyondTheBound) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string bytes(10000, ' ');
  // No thread drains the pipe here, so the 10000 bytes must fit into its buffer at once.
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), 10000);
  close(fds[1]);
  EXPECT_EQ(errorOf(readRequestFrom(fds[0], 5000)), "request exceeds 5000 bytes");
  char rest[10000];
  // The reader may consume the bound plus the one byte that proves the excess, 5001 in all,
  // leaving 4999 in the pipe.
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
      // Empty input is among the accepted cases and must give an object too. The assertion stops
      // the test before std::get could throw on an error text.
      ASSERT_TRUE(std::holds_alternative<Json>(result)) << c.input;
      EXPECT_TRUE(std::get<Json>(result).is_object()) << c.input;
    } else {
      EXPECT_EQ(errorOf(result), c.error) << c.input;
    }
  }
}

// text (ASCII and one astral character) in UTF-16 or UTF-32, with or without a mark.
std::string wide(const std::u32string& text, int unitBytes, bool bigEndian, bool mark) {
  std::vector<std::uint32_t> units;
  if (mark) units.push_back(0xFEFF);
  for (char32_t c : text) {
    if (unitBytes == 2 && c > 0xFFFF) {
      // Characters beyond 16 bits become a surrogate pair: U+1F4C4 less 0x10000 is 0xF4C4, whose
      // upper bits give 0xD83D and lower ten bits 0xDCC4.
      units.push_back(0xD800 + ((c - 0x10000) >> 10));
      units.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units.push_back(c);
    }
  }
  std::string out;
  for (std::uint32_t unit : units)
    for (int i = 0; i < unitBytes; ++i) {
      // Picks the byte to emit next: for 0xD83D in two bytes, big endian shifts by 8 then 0 (D8
      // 3D), little endian by 0 then 8 (3D D8).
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
        // Unmarked input has to be recognised from its bytes alone, so the trace names the
        // combination that failed.
        SCOPED_TRACE(std::to_string(unitBytes) + (bigEndian ? " BE" : " LE") + (mark ? " marked" : ""));
        auto result = readFromPipe(wide(text, unitBytes, bigEndian, mark), defaultRequestBytes);
        ASSERT_TRUE(std::holds_alternative<Json>(result)) << errorOf(result);
        EXPECT_EQ(std::get<Json>(result)["path"], "/tmp/\U0001F4C4.pdf");
      }
  auto marked = readFromPipe("\xEF\xBB\xBF{\"a\": 1}", defaultRequestBytes);
  ASSERT_TRUE(std::holds_alternative<Json>(marked));
  EXPECT_EQ(std::get<Json>(marked)["a"], 1);

  std::string lone = wide(U"{\"a\": \"x\"}", 2, false, true);
  // The last three units are x, quote and brace, so x starts six bytes from the end. The explicit
  // length 2 keeps the leading zero byte of the replacement.
  lone.replace(lone.size() - 6, 2, "\x00\xD8", 2);  // the x becomes a lone high surrogate
  // One extra byte leaves half a UTF-16 unit at the end.
  std::string cut = wide(U"{}", 2, false, true) + "\x20";
  std::string beyond = wide(U"{\"a\": \"x\"}", 4, true, true);
  beyond[beyond.size() - 11] = 0x11;  // the x becomes U+110078
  for (const std::string& bad : {lone, cut, beyond}) EXPECT_EQ(errorOf(readFromPipe(bad, 100)), "request is not a JSON object");
}

TEST(ReadRequest, OnlyWhiteSpaceMayFollowTheObject) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after an embedded zero; a plain literal would be cut there and
  // could pass as a valid object.
  for (const std::string& bad : {"{\"path\": \"/a.png\"}\0{garbage"s, "{}\0"s, "{\"a\": \"b\0\"}"s, "{} x"s})
    EXPECT_EQ(errorOf(readFromPipe(bad, 100)), "request is not a JSON object") << bad;
  EXPECT_TRUE(std::holds_alternative<Json>(readFromPipe("{}\r\n\t ", 100)));
}

TEST(ReadRequest, ReadErrorIsReported) {
  // Descriptor -1 makes the read itself fail, which must stay distinct from empty input, since
  // that parses.
  EXPECT_EQ(errorOf(readRequestFrom(-1, 10)), "cannot read request");
}

TEST(EncodeReply, CompactSortedWithEscapedSlash) {
  Json reply{{"z", Json{{"b", 1}, {"a", "x/y"}}}, {"ok", true}, {"e", Json::array({1.5, nullptr, false})}};
  EXPECT_EQ(encodeReply(reply), R"({"e":[1.5,null,false],"ok":true,"z":{"a":"x\/y","b":1}})");
}

TEST(EncodeReply, OneLineAndExactNumbers) {
  Json reply{{"text", "line\nnext\ttab\x01"},
             {"big", std::uint64_t{18446744073709551615u}},
             {"neg", -3},
             {"third", 1.0 / 3.0}};
  std::string line = encodeReply(reply);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(R"("text":"line\nnext\ttab\u0001")"), std::string::npos);
  // This is the largest unsigned 64-bit value; passing through a double would round it.
  EXPECT_NE(line.find(R"("big":18446744073709551615)"), std::string::npos);
  Json back = Json::parse(line);
  EXPECT_EQ(back["third"].get<double>(), 1.0 / 3.0);
  EXPECT_EQ(back["neg"], -3);
}

TEST(EncodeReply, InvalidUtf8GivesTheFixedLine) {
  // The byte 0xC3 opens a two-byte UTF-8 sequence that never continues, so the whole reply is
  // replaced, including its "ok": true.
  std::string line = encodeReply(Json{{"ok", true}, {"text", std::string("bad \xc3")}});
  EXPECT_EQ(line, R"({"code":"encode","error":"cannot encode reply","ok":false})");
  EXPECT_EQ(line.size(), 58u);
}

TEST(Watchdog, LineAndRange) {
  EXPECT_EQ(watchdogLine(5000000000u, 4294967296u),
            "content helper: resident memory 5000000000 exceeded 4294967296\n");
  // This is 2^44 - 1, the largest count whose product with 2^20 still fits in 64 unsigned bits.
  EXPECT_EQ(maxWatchdogMegabytes, 17592186044415);
  // Out of range values start nothing (the process would otherwise end at once).
  startMemoryWatchdog(0);
  startMemoryWatchdog(-5);
  startMemoryWatchdog(maxWatchdogMegabytes + 1);
  // Leaves time for a wrongly started watchdog to act; surviving the wait is the actual check.
  usleep(300000);
  SUCCEED();
}

TEST(RunBlocking, ReturnsWhatTheOperationProduced) {
  for (int i = 0; i < 50; ++i) {
    Json reply = runBlocking([i] {
      // Delays from 0 to 490 microseconds vary when the operation finishes relative to the
      // caller's wait.
      std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
      return Json{{"ok", true}, {"n", i}};
    });
    // The extra parentheses keep the macro from splitting the braced value at its commas.
    EXPECT_EQ(reply, (Json{{"ok", true}, {"n", i}}));
  }
}

TEST(System, VersionHasThreeNumbers) {
  struct Case {
    const char* release;
    const char* version;
  } cases[] = {{"6.1.0-28-amd64", "6.1.0"}, {"5.15", "5.15.0"}, {"6", "6.0.0"},
               {"4.19.0.7", "4.19.0"},      {"", "0.0.0"},     {"6.1-rc1", "6.1.0"}};
  // Missing numbers become 0, a fourth is dropped, and text after a number is ignored: "6.1-rc1"
  // gives "6.1.0".
  for (const auto& c : cases) EXPECT_EQ(platform::threeNumberVersion(c.release), c.version) << c.release;
  EXPECT_EQ(platform::threeNumberVersion(platform::osVersionString()), platform::osVersionString());
  auto resident = platform::residentBytes();
  ASSERT_TRUE(resident.has_value());
  EXPECT_GT(*resident, 100000u);
}

// While a library call is silenced its stdio output goes nowhere, but a line written
// to file descriptor 2 itself (the watchdog's) still gets out.
TEST(QuietStdio, SilencesStdioButNotTheDescriptor) {
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  // Flushed before the redirection so that earlier pending output does not land in the capture
  // file.
  std::fflush(stderr);
  const int saved = dup(2);
  ASSERT_EQ(dup2(fileno(capture), 2), 2);
  {
    const platform::QuietStdio quiet;
    std::fprintf(stderr, "library noise\n");
    ASSERT_EQ(write(2, "watchdog\n", 9), 9);
  }
  std::fprintf(stderr, "after\n");
  // Must precede the restore, or a buffered "after" could go to the original descriptor and be
  // missing from the capture.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // The duplicated descriptor shares its file offset with capture, so the writes left it at the
  // end.
  std::rewind(capture);
  char text[64] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, capture);
  std::fclose(capture);
  EXPECT_EQ(std::string(text, got), "watchdog\nafter\n");
}

}  // namespace
