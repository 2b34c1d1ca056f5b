// What a failed exchange becomes in the reply of both model commands.
#include "commands/model/session.h"

#include <gtest/gtest.h>

#include <variant>

namespace {

TEST(FailureReply, TheMissingRuntimeIsARefusalEverythingElseAModelError) {
  EXPECT_EQ(failureReply(SessionFailure{"cannot load korvane-model.so", true}).dump(),
            R"({"code":"model_unavailable","error":"Content understanding needs the on-device model runtime, )"
            R"(korvane-model.so, which this installation of the helper lacks.","ok":false,"reason":"unsupported_os"})");
  EXPECT_EQ(failureReply(SessionFailure{"model reply is not JSON"}).dump(),
            R"({"code":"model_error","error":"model reply is not JSON","ok":false})");
}

TEST(Respond, ABudgetBelowOneFailsBeforeAnyModelIsLookedFor) {
  auto schema = makeGenerationSchema(booleanSchema(), {});
  ASSERT_TRUE(std::holds_alternative<GenerationSchema>(schema));
  auto response = respond("instructions", "prompt", std::get<GenerationSchema>(schema), 0);
  ASSERT_TRUE(std::holds_alternative<SessionFailure>(response));
  EXPECT_EQ(failureReply(std::get<SessionFailure>(response)).dump(),
            R"({"code":"model_error","error":"max_tokens must be at least 1","ok":false})");
}

}  // namespace
