// What availability says the runtime can run, against running it: every tiny model
// variant is judged from its header, then given one short exchange through the model
// module, which runs it in a child process: a model the runtime aborts on ends that
// child, and the exchange answers that it crashed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "model_fixtures.h"
#include "platform/model/gguf.h"
#include "platform/model/language_model.h"
#include "platform/model/runtime_support.h"
#include "short_exchange.h"

namespace {

std::string variantPath(const TinyVariant& variant) {
  return std::string(KORVANE_MODEL_FIXTURES) + "/" + tinyVariantDirectory + "/" + variant.file;
}

TEST(RuntimeSupport, TheHeaderVerdictIsWhatRunningTheModelShows) {
  using Status = platform::ModelAnswer::Status;
  int runnable = 0;
  for (const TinyVariant& variant : tinyVariants) {
    SCOPED_TRACE(variant.file);
    const platform::GgufCheck check = platform::checkGgufFile(variantPath(variant));
    ASSERT_EQ(check.state, platform::GgufState::complete);
    EXPECT_EQ(platform::runtimeRunsModel(check), variant.runnable);
    // The others fail the load, or crash the runtime in other ways.
    const platform::ModelAnswer answer = shortExchange(variantPath(variant));
    if (variant.runnable) {
      EXPECT_EQ(static_cast<int>(answer.status), static_cast<int>(Status::ok)) << answer.message;
    } else if (abortsRuntime(variant)) {
      EXPECT_EQ(static_cast<int>(answer.status), static_cast<int>(Status::crashed));
      EXPECT_EQ(answer.message, "the model runtime crashed on this model file (SIGABRT)");
    } else {
      EXPECT_TRUE(answer.status == Status::failed || answer.status == Status::crashed) << answer.message;
    }
    runnable += variant.runnable;
  }
  // Both verdicts occur, so neither side passes by always saying the same.
  EXPECT_GT(runnable, 2);
  EXPECT_LT(runnable, static_cast<int>(std::size(tinyVariants)));
}

// What the memory watchdog sees and does: the child's resident memory while it runs,
// and ending it, which the exchange answers with the ceiling.
TEST(ModelExchange, AChildEndedByTheWatchdogIsAStoppedExchange) {
  std::atomic<bool> stopped = false;
  std::thread watchdog([&] {
    while (platform::exchangeResidentBytes() == 0) std::this_thread::yield();
    stopped = platform::stopExchange();
  });
  const platform::ModelAnswer answer = shortExchange(variantPath(tinyVariants[0]));
  watchdog.join();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(static_cast<int>(answer.status), static_cast<int>(platform::ModelAnswer::Status::stopped));
  EXPECT_EQ(answer.message.rfind("the model runtime was stopped: the helper's resident memory passed its ceiling of ", 0), 0u)
      << answer.message;
  EXPECT_EQ(platform::exchangeResidentBytes(), 0u);
  EXPECT_FALSE(platform::stopExchange());
}

TEST(RuntimeSupport, AnIncompleteOrForeignFileIsNotRunnable) {
  platform::GgufCheck check = platform::checkGgufFile(variantPath(tinyVariants[0]));
  ASSERT_TRUE(platform::runtimeRunsModel(check));
  check.state = platform::GgufState::incomplete;
  EXPECT_FALSE(platform::runtimeRunsModel(check));
  EXPECT_FALSE(platform::runtimeRunsModel(platform::checkGgufFile("/dev/null")));
}

}  // namespace
