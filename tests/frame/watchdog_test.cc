#include "frame/watchdog.h"

#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

#include <gtest/gtest.h>

using namespace frame;

namespace {

TEST(Watchdog, LineAndRange) {
  EXPECT_EQ(watchdogLine(5000000000u, 4294967296u),
            "content helper: resident memory 5000000000 exceeded 4294967296\n");
  // 2^44 - 1, the most megabytes whose byte count still fits in 64 bits.
  EXPECT_EQ(maxWatchdogMegabytes, 17592186044415);
  // Out of range values start nothing (the process would otherwise end at once).
  startMemoryWatchdog(0);
  startMemoryWatchdog(-5);
  startMemoryWatchdog(maxWatchdogMegabytes + 1);
  // Gives a watchdog started by mistake time to end the process.
  usleep(300000);
  SUCCEED();
}

TEST(RunBlocking, ReturnsWhatTheOperationProduced) {
  for (int i = 0; i < 50; ++i) {
    Json reply = runBlocking([i] {
      std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
      return Json{{"ok", true}, {"n", i}};
    }, Json{{"ok", false}});
    EXPECT_EQ(reply, (Json{{"ok", true}, {"n", i}}));
  }
}

// An exception on the worker would otherwise end the process in std::terminate.
TEST(RunBlocking, AnExceptionGivesTheFailureReply) {
  const Json failure{{"ok", false}, {"error", "the model command failed unexpectedly"}, {"code", "model_error"}};
  EXPECT_EQ(runBlocking([]() -> Json { throw std::bad_alloc(); }, failure), failure);
  EXPECT_EQ(runBlocking([]() -> Json { throw 7; }, failure), failure);
  EXPECT_EQ(runBlocking([]() -> Json { return Json{{"ok", true}}.at("missing"); }, failure), failure);
}

}  // namespace
