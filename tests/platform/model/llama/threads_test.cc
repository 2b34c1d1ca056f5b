// The model runtime's thread choice: physical cores from a CPU topology, the system's
// busy time and runnable tasks as the kernel prints them, and the threads that follow.
#include "platform/model/llama/threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using platform::llama::CpuUse;

class Topology : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-topology-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void siblings(int cpu, const char* list, const char* file = "core_cpus_list") {
    const std::string directory = root_ + "/cpu" + std::to_string(cpu) + "/topology";
    std::filesystem::create_directories(directory);
    std::ofstream(directory + "/" + file) << list << "\n";
  }

  std::string root_;
};

TEST_F(Topology, SiblingsCountOnceAndUnknownCpusAlone) {
  // Two cores with two threads each, as core_cpus_list and as the older name.
  siblings(0, "0,2");
  siblings(2, "0,2");
  siblings(1, "1,3", "thread_siblings_list");
  siblings(3, "1,3", "thread_siblings_list");
  EXPECT_EQ(platform::llama::physicalCores({0, 1, 2, 3}, root_), 2);
  // Only the CPUs this process may use count.
  EXPECT_EQ(platform::llama::physicalCores({0, 2}, root_), 1);
  EXPECT_EQ(platform::llama::physicalCores({0, 1}, root_), 2);
  // No topology at all: every CPU is a core.
  EXPECT_EQ(platform::llama::physicalCores({4, 5, 6}, root_), 3);
  EXPECT_EQ(platform::llama::physicalCores({}, root_), 1);
  EXPECT_GE(platform::llama::physicalCores(platform::llama::allowedCpus()), 1);
}

TEST(ThreadChoice, KernelTextsAreRead) {
  std::uint64_t busy = 0;
  // user nice system idle iowait irq softirq steal guest guest_nice
  EXPECT_TRUE(platform::llama::parseBusyTicks("cpu  100 20 30 5000 40 1 2 3 0 0\ncpu0 50 10", busy));
  EXPECT_EQ(busy, 156u);
  EXPECT_FALSE(platform::llama::parseBusyTicks("cpu0 100 20 30 5000 40 1 2 3", busy));
  EXPECT_FALSE(platform::llama::parseBusyTicks("cpu  100 20 30", busy));
  EXPECT_FALSE(platform::llama::parseBusyTicks("", busy));

  int runnable = 0;
  EXPECT_TRUE(platform::llama::parseRunnable("0.52 0.61 0.70 3/412 12345\n", runnable));
  EXPECT_EQ(runnable, 3);
  EXPECT_FALSE(platform::llama::parseRunnable("0.52 0.61 0.70", runnable));
  EXPECT_FALSE(platform::llama::parseRunnable("0.52 0.61 0.70 x/412 1", runnable));
}

TEST(ThreadChoice, OthersAreTheBusyTimeThatIsNotOurs) {
  const CpuUse before{10.0, 1000, 2.0};
  // One second, 100 ticks a second: 150 busy ticks, 0.5 s of them ours.
  EXPECT_DOUBLE_EQ(platform::llama::othersBusyCores(before, CpuUse{11.0, 1150, 2.5}, 100), 1.0);
  // All the busy time ours: nobody else.
  EXPECT_DOUBLE_EQ(platform::llama::othersBusyCores(before, CpuUse{11.0, 1200, 4.1}, 100), 0.0);
  // No time passed, or counters that went backwards: nothing can be said.
  EXPECT_DOUBLE_EQ(platform::llama::othersBusyCores(before, before, 100), 0.0);
  EXPECT_DOUBLE_EQ(platform::llama::othersBusyCores(before, CpuUse{11.0, 900, 2.0}, 100), 0.0);
}

TEST(ThreadChoice, ThreadsAreTheCoresOthersLeaveFree) {
  struct Case {
    int cores, allowed;
    double others;
    int threads;
  } const cases[] = {
      {2, 2, 0.0, 2},   // quiet two-core machine
      {2, 2, 0.3, 2},   // a little background work
      {2, 2, 0.6, 1},   // another process holds most of a core
      {2, 2, 1.0, 1},   // one core busy
      {2, 2, 2.0, 1},   // both busy: still one thread
      {8, 16, 3.0, 8},  // SMT: others fit beside our cores
      {8, 8, 3.0, 5},
      {1, 1, 0.0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::llama::threadsFor(c.cores, c.allowed, c.others), c.threads)
        << c.cores << " cores, " << c.allowed << " CPUs, others " << c.others;
}

TEST(ThreadChoice, AFixedCountIsKeptAndAChosenOneIsInRange) {
  platform::llama::ThreadChoice fixed(3);
  EXPECT_EQ(fixed.next(), 3);
  EXPECT_EQ(fixed.next(), 3);
  platform::llama::ThreadChoice chosen(0);
  const int cores = platform::llama::physicalCores(platform::llama::allowedCpus());
  for (int i = 0; i < 3; ++i) {
    const int threads = chosen.next();
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, cores);
  }
}

}  // namespace
