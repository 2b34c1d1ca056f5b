// What availability says the runtime can run, against running it: every tiny model
// variant is judged from its header, then given one short exchange through the model
// module in a child process (a model the runtime cannot run may fail the exchange or
// crash the process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "model_fixtures.h"
#include "platform/model/gguf.h"
#include "platform/model/language_model.h"
#include "platform/model/runtime_support.h"

namespace {

std::string variantPath(const TinyVariant& variant) {
  return std::string(KORVANE_MODEL_FIXTURES) + "/" + tinyVariantDirectory + "/" + variant.file;
}

// Whether the module loads the model and answers under a grammar.
bool runtimeAnswers(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    // A crash report of the child's would only clutter the test's output.
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, 2);
    platform::ModelExchange exchange;
    exchange.modelPath = path;
    exchange.instructions = "Answer with an empty object.";
    exchange.prompt = "The answer:";
    exchange.grammar = "root ::= \"{\" \"}\"";
    exchange.maxTokens = 8;
    exchange.threads = 1;
    const auto status = platform::answer(exchange).status;
    _exit(status == platform::ModelAnswer::Status::ok ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RuntimeSupport, TheHeaderVerdictIsWhatRunningTheModelShows) {
  int runnable = 0;
  for (const TinyVariant& variant : tinyVariants) {
    SCOPED_TRACE(variant.file);
    const platform::GgufCheck check = platform::checkGgufFile(variantPath(variant));
    ASSERT_EQ(check.state, platform::GgufState::complete);
    EXPECT_EQ(platform::runtimeRunsModel(check), variant.runnable);
    EXPECT_EQ(runtimeAnswers(variantPath(variant)), variant.runnable);
    runnable += variant.runnable;
  }
  // Both verdicts occur, so neither side passes by always saying the same.
  EXPECT_GT(runnable, 2);
  EXPECT_LT(runnable, static_cast<int>(std::size(tinyVariants)));
}

TEST(RuntimeSupport, AnIncompleteOrForeignFileIsNotRunnable) {
  platform::GgufCheck check = platform::checkGgufFile(variantPath(tinyVariants[0]));
  ASSERT_TRUE(platform::runtimeRunsModel(check));
  check.state = platform::GgufState::incomplete;
  EXPECT_FALSE(platform::runtimeRunsModel(check));
  EXPECT_FALSE(platform::runtimeRunsModel(platform::checkGgufFile("/dev/null")));
}

}  // namespace
