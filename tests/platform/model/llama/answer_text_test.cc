// The checks on the answer's bytes as they grow token by token: well-formed UTF-8 only,
// and the end of the top-level JSON value.
#include "platform/model/llama/answer_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AnswerGuard, RefusesIllFormedUtf8AcrossTokens) {
  struct GuardCase {
    std::vector<std::string> tokens;
    bool admitted;
  };
  const GuardCase cases[] = {
      {{"caf", "\xC3", "\xA9"}, true},
      {{"\xF0\x9F", "\xA7\xBE"}, true},
      {{"\xE2\x82\xAC"}, true},
      {{"\xC0\xAF"}, false},               // overlong "/"
      {{"\xE0\x80\xAF"}, false},           // overlong, three bytes
      {{"\xF0\x80\x80\xAF"}, false},       // overlong, four bytes
      {{"\xED\xA0\x80"}, false},           // a surrogate
      {{"\xF4\x90\x80\x80"}, false},       // above U+10FFFF
      {{"\xF5\x80\x80\x80"}, false},
      {{"\x80"}, false},                   // a stray continuation byte
      {{"\xC3", "a"}, false},              // a sequence cut by the next token
  };
  for (const auto& c : cases) {
    Utf8Guard guard;
    bool admitted = true;
    for (const auto& token : c.tokens) {
      if (!guard.admits(token)) {
        admitted = false;
        break;
      }
      guard.take(token);
    }
    EXPECT_EQ(admitted, c.admitted) << ::testing::PrintToString(c.tokens);
  }
}

TEST(AnswerGuard, TheAnswerEndsWhenTheTopObjectCloses) {
  JsonEnd end;
  for (const char* piece : {"{\"a\":\"}", "]\\\"", "\",\"b\":[{", "}]", ",\"c\":\"{\""}) {
    end.take(piece);
    EXPECT_FALSE(end.closed()) << piece;
  }
  end.take("}");
  EXPECT_TRUE(end.closed());
}

}  // namespace
