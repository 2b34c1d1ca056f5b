// What a failed exchange becomes in the reply of both model commands, a crash of the
// runtime included.
#include "commands/model/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <variant>

#include "base/unique_fd.h"
#include "model_fixtures.h"

using namespace commands;

namespace {

TEST(FailureReply, TheMissingRuntimeIsARefusalEverythingElseAModelError) {
  // The second member, true here, selects the fixed refusal, and the failure's own message does
  // not appear in the reply. Comparing the whole dump also catches an added or missing key.
  EXPECT_EQ(failureReply(SessionFailure{"cannot load korvane-model.so", true}).dump(),
            R"({"code":"model_unavailable","error":"Content understanding needs the on-device model runtime, )"
            R"(korvane-model.so, which this installation of the helper lacks.","ok":false,"reason":"unsupported_os"})");
  // With the flag left out, the message is passed on unchanged as the error.
  EXPECT_EQ(failureReply(SessionFailure{"model reply is not JSON"}).dump(),
            R"({"code":"model_error","error":"model reply is not JSON","ok":false})");
}

TEST(ModelExchange, TheSchemaFollowsTheInstructionsAndThePromptIsUnchanged) {
  auto schema = makeGenerationSchema(booleanSchema(), {});
  ASSERT_TRUE(std::holds_alternative<GenerationSchema>(schema));
  const GenerationSchema& generation = std::get<GenerationSchema>(schema);
  const platform::ModelExchange exchange = modelExchange("Rules.", "Labels:\n--- BEGIN ---\ndocument", 20, generation, 64);
  // Everything but the document is before the shared bytes' end.
  EXPECT_EQ(exchange.instructions, "Rules." + schemaInstruction(generation));
  // The equality above calls schemaInstruction on both sides in effect, so it would hold for any
  // text that function returned. This check pins down the opening words themselves.
  EXPECT_TRUE(schemaInstruction(generation).starts_with("\n\nRespond with one JSON object that follows this JSON schema:\n"));
  EXPECT_EQ(exchange.prompt, "Labels:\n--- BEGIN ---\ndocument");
  EXPECT_EQ(exchange.sharedPromptBytes, 20u);
  EXPECT_EQ(exchange.maxTokens, 64);
}

TEST(Respond, ABudgetBelowOneFailsBeforeAnyModelIsLookedFor) {
  auto schema = makeGenerationSchema(booleanSchema(), {});
  ASSERT_TRUE(std::holds_alternative<GenerationSchema>(schema));
  // The last argument is the token budget. The model is default-constructed, so an error that
  // names max_tokens shows that the budget is checked before the model is.
  auto response = respond(platform::InstalledModel{}, "instructions", "prompt", 0, std::get<GenerationSchema>(schema), 0);
  ASSERT_TRUE(std::holds_alternative<SessionFailure>(response));
  EXPECT_EQ(failureReply(std::get<SessionFailure>(response)).dump(),
            R"({"code":"model_error","error":"max_tokens must be at least 1","ok":false})");
}

// The model commands check the header first; these files, which abort the runtime, are
// handed to the exchange directly, as a file swapped after the check would be.
TEST(Respond, ARuntimeCrashIsAModelErrorAndOnlyASecondInARowMakesTheFileUnavailable) {
  auto schema = makeGenerationSchema(booleanSchema(), {});
  ASSERT_TRUE(std::holds_alternative<GenerationSchema>(schema));
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char folder[] = "/tmp/korvane-session-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  int aborting = 0;
  for (const TinyVariant& variant : tinyVariants) {
    if (!abortsRuntime(variant)) continue;
    SCOPED_TRACE(variant.file);
    ++aborting;
    const std::string path = std::string(KORVANE_MODEL_FIXTURES) + "/" + tinyVariantDirectory + "/" + variant.file;
    platform::InstalledModel model;
    model.file = base::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(model.file.valid());
    // Each variant gets a verdict file of its own in the temporary folder, so a crash of one file
    // is not counted against another, and the verdicts of an earlier run play no part.
    model.cache = {std::string(folder) + "/" + variant.file + ".verdict", "test-build", 0};
    // Both passes use the same model and verdict file. After the first crash the file must still
    // be runnable; after the second it must not be. Clearing the cache between passes would make
    // the second look like a first.
    for (const bool unavailable : {false, true}) {
      auto response = respond(model, "instructions", "prompt", 0, std::get<GenerationSchema>(schema), 16);
      ASSERT_TRUE(std::holds_alternative<SessionFailure>(response));
      // The reply is the same for both crashes; only the stored verdict differs.
      EXPECT_EQ(failureReply(std::get<SessionFailure>(response)).dump(),
                R"j({"code":"model_error","error":"the model runtime crashed on this model file (SIGABRT)","ok":false})j");
      // Read after respond, since it is the crash in that call that leaves the verdict checked
      // here. "remembered" shows that the verdict came from the cache.
      const platform::ModelFileVerdict verdict =
          platform::checkModelDescriptor(model.file.get(), model.cache, platform::CacheUse::verdicts);
      EXPECT_TRUE(verdict.remembered);
      EXPECT_EQ(verdict.runnable, !unavailable);
    }
  }
  // Without this floor, a fixture table with no aborting variants would skip every pass of the
  // loop and the test would succeed without checking anything.
  EXPECT_GE(aborting, 4);
  std::filesystem::remove_all(folder);
}

}  // namespace
