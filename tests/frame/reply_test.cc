/*
 * Builds replies as Json values and compares the text encodeReply makes of them, down to key
 * order, escapes and digits, as well as the fixed line that replaces a reply it cannot encode.
 */
#include "frame/reply.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

using namespace frame;

namespace {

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
  EXPECT_NE(line.find(R"("big":18446744073709551615)"), std::string::npos);
  Json back = Json::parse(line);
  // Exact equality: the digits written must be enough to read back the same double.
  EXPECT_EQ(back["third"].get<double>(), 1.0 / 3.0);
  EXPECT_EQ(back["neg"], -3);
}

TEST(EncodeReply, InvalidUtf8GivesTheFixedLine) {
  // C3 opens a two-byte sequence that never ends, and the whole reply is given up, its "ok":true
  // included.
  std::string line = encodeReply(Json{{"ok", true}, {"text", std::string("bad \xc3")}});
  EXPECT_EQ(line, R"({"code":"encode","error":"cannot encode reply","ok":false})");
  EXPECT_EQ(line.size(), 58u);
}

}  // namespace
