// The model runtime's thread choice: physical cores from a CPU topology, the allowed
// CPUs' busy time, runnable tasks and the cgroup's CPU quota as the kernel prints them,
// and the threads that follow, also over a stand-in /proc and /sys.
#include "platform/model/llama/threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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
  using platform::llama::parseBusyTicks;
  // user nice system idle iowait irq softirq steal guest guest_nice
  const char* stat =
      "cpu  900 90 90 9000 90 9 9 9 0 0\n"
      "cpu0 100 20 30 5000 40 1 2 3 0 0\n"
      "cpu1 7 0 0 100 0 0 0 0 0 0\n"
      "cpu12 1000 0 0 0 0 0 0 0 0 0\n"
      "intr 12345 0 1 2\n";
  std::uint64_t busy = 0;
  EXPECT_TRUE(parseBusyTicks(stat, {0}, busy));
  EXPECT_EQ(busy, 156u);
  // Only the CPUs given count, never the machine's total of the first line.
  EXPECT_TRUE(parseBusyTicks(stat, {0, 1}, busy));
  EXPECT_EQ(busy, 163u);
  EXPECT_TRUE(parseBusyTicks(stat, {12}, busy));
  EXPECT_EQ(busy, 1000u);
  EXPECT_EQ(platform::llama::onlineCpus(stat), 3);
  // An allowed CPU without its whole line: no reading, and busy stays as it was.
  busy = 7;
  for (const char* bad : {"cpu  100 20 30 5000 40 1 2 3\n", "cpu0 100 20 30\ncpu1 1 1 1 1 1 1 1 1\n",
                          "cpu0 100 20 x 5000 40 1 2 3\n", "cpu0100 20 30 5000 40 1 2 3 0 0\n", "", "\n\n"})
    EXPECT_FALSE(parseBusyTicks(bad, {0}, busy)) << bad;
  EXPECT_FALSE(parseBusyTicks(stat, {0, 2}, busy));
  EXPECT_FALSE(parseBusyTicks(stat, {}, busy));
  EXPECT_EQ(busy, 7u);
  EXPECT_EQ(platform::llama::onlineCpus("cpu  1 2\ncpux 1\nintr 1\n"), 0);

  int runnable = 0;
  EXPECT_TRUE(platform::llama::parseRunnable("0.52 0.61 0.70 3/412 12345\n", runnable));
  EXPECT_EQ(runnable, 3);
  EXPECT_FALSE(platform::llama::parseRunnable("0.52 0.61 0.70", runnable));
  EXPECT_FALSE(platform::llama::parseRunnable("0.52 0.61 0.70 x/412 1", runnable));

  using platform::llama::parseCgroupPath;
  EXPECT_EQ(parseCgroupPath("0::/user.slice/user-1000.slice/session-2.scope\n"),
            "/user.slice/user-1000.slice/session-2.scope");
  // Beside the older hierarchies' lines, only the unified one's counts.
  EXPECT_EQ(parseCgroupPath("4:memory:/box\n1:cpu:/box\n0::/\n"), "/");
  for (const char* none : {"", "4:memory:/box\n", "0::\n", "0:cpu:/box\n", "garbage"})
    EXPECT_EQ(parseCgroupPath(none), std::nullopt) << none;

  struct Quota {
    const char* text;
    std::optional<double> cpus;
  } const quotas[] = {
      {"200000 100000\n", 2.0}, {"150000 100000", 1.5}, {"50000 100000\n", 0.5},
      {"max 100000\n", std::nullopt}, {"", std::nullopt}, {"200000\n", std::nullopt},
      {"0 100000\n", std::nullopt}, {"200000 0\n", std::nullopt}, {"-1 100000\n", std::nullopt},
      {"200000 100000 7\n", std::nullopt}, {"2e5 1e5\n", std::nullopt},
  };
  for (const Quota& q : quotas) EXPECT_EQ(platform::llama::parseCpuMax(q.text), q.cpus) << q.text;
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

TEST(ThreadChoice, AQuotaKeepsTheThreadsItCanRun) {
  struct Case {
    double cpus;
    int threads;
  } const cases[] = {
      {2.0, 2}, {2.4, 2}, {2.5, 2}, {2.6, 3}, {1.5, 1}, {0.5, 1}, {0.01, 1}, {16.0, 16}, {1e12, 1000000},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::llama::quotaThreads(c.cpus), c.threads) << c.cpus << " CPUs";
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

// A stand-in for /, with the kernel's files this choice reads.
class FakeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-system-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& path, const std::string& text) {
    const std::filesystem::path file = root_ + path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // /proc/stat for a machine whose CPU n has been busy busy[n] ticks.
  void stat(const std::vector<std::uint64_t>& busy) {
    std::uint64_t total = 0;
    std::string lines;
    for (std::size_t cpu = 0; cpu < busy.size(); ++cpu) {
      total += busy[cpu];
      lines += "cpu" + std::to_string(cpu) + " " + std::to_string(busy[cpu]) + " 0 0 100000 0 0 0 0 0 0\n";
    }
    const std::string idle = std::to_string(100000 * busy.size());
    write("/proc/stat", "cpu  " + std::to_string(total) + " 0 0 " + idle + " 0 0 0 0 0 0\n" + lines + "intr 1 2 3\n");
  }
  platform::llama::ThreadChoice choice(std::vector<int> cpus) {
    return platform::llama::ThreadChoice(0, platform::llama::SystemView{root_, std::move(cpus)});
  }
  static std::vector<int> cpus(int count) {
    std::vector<int> all;
    for (int cpu = 0; cpu < count; ++cpu) all.push_back(cpu);
    return all;
  }

  std::string root_;
};

TEST_F(FakeSystem, OnlyTheAllowedCpusLoadCounts) {
  // 16 CPUs, this process on the first 4: the other 12 run flat out throughout.
  std::vector<std::uint64_t> busy(16, 0);
  stat(busy);
  write("/proc/loadavg", "12.00 12.00 12.00 13/400 999\n");
  auto threads = choice(cpus(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  for (int cpu = 4; cpu < 16; ++cpu) busy[cpu] += 100000;
  stat(busy);
  EXPECT_EQ(threads.next(), 4);
  // Then the allowed ones are taken too, noticed at the next window.
  for (int cpu = 0; cpu < 4; ++cpu) busy[cpu] += 100000;
  stat(busy);
  std::this_thread::sleep_for(std::chrono::milliseconds(260));
  EXPECT_EQ(threads.next(), 1);
  // Free again.
  for (int cpu = 4; cpu < 16; ++cpu) busy[cpu] += 100000;
  stat(busy);
  std::this_thread::sleep_for(std::chrono::milliseconds(260));
  EXPECT_EQ(threads.next(), 4);
}

TEST_F(FakeSystem, TheRunQueueCountsOnlyWhenEveryCpuIsAllowed) {
  // A load too short to count ticks over: the machine's runnable tasks, less this one.
  stat(std::vector<std::uint64_t>(16, 0));
  write("/proc/loadavg", "9.00 9.00 9.00 13/400 999\n");
  EXPECT_EQ(choice(cpus(4)).next(), 4);  // the 12 others may all be elsewhere
  EXPECT_EQ(choice(cpus(16)).next(), 4);
  stat(std::vector<std::uint64_t>(4, 0));
  write("/proc/loadavg", "3.00 3.00 3.00 3/400 999\n");
  EXPECT_EQ(choice(cpus(4)).next(), 2);
}

TEST_F(FakeSystem, TheCgroupQuotaCaps) {
  stat(std::vector<std::uint64_t>(16, 0));
  write("/proc/loadavg", "0.00 0.00 0.00 1/400 999\n");
  struct Case {
    const char* cgroup;  // /proc/self/cgroup, or nothing
    std::vector<std::pair<std::string, std::string>> cpuMax;  // folder under /sys/fs/cgroup, its cpu.max
    int threads;
  } const cases[] = {
      {"0::/box\n", {{"/box", "200000 100000\n"}}, 2},
      {"0::/box\n", {{"/box", "max 100000\n"}}, 16},
      {"0::/box\n", {}, 16},
      {nullptr, {{"/box", "200000 100000\n"}}, 16},
      // A parent's smaller quota holds for its children, and the root's in a cgroup namespace.
      {"0::/outer/inner\n", {{"/outer", "150000 100000\n"}, {"/outer/inner", "400000 100000\n"}}, 1},
      {"0::/outer/inner\n", {{"/outer", "max 100000\n"}, {"/outer/inner", "300000 100000\n"}}, 3},
      {"0::/outer/inner\n", {{"", "500000 100000\n"}, {"/outer/inner", "max 100000\n"}}, 5},
      {"0::/\n", {{"", "400000 100000\n"}}, 4},
      // Beside the older hierarchies' lines.
      {"3:cpu,cpuacct:/box\n0::/box\n", {{"/box", "800000 100000\n"}}, 8},
      // Unreadable quotas are no quota.
      {"0::/box\n", {{"/box", "garbage"}}, 16},
      {"0::/box\n", {{"/box", ""}}, 16},
      {"garbage\n", {{"/box", "200000 100000\n"}}, 16},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_ + "/sys/fs/cgroup");
    std::filesystem::remove(root_ + "/proc/self/cgroup");
    if (c.cgroup) write("/proc/self/cgroup", c.cgroup);
    for (const auto& [folder, text] : c.cpuMax) write("/sys/fs/cgroup" + folder + "/cpu.max", text);
    EXPECT_EQ(choice(cpus(16)).next(), c.threads) << (c.cgroup ? c.cgroup : "no cgroup file");
  }
}

TEST_F(FakeSystem, BrokenFilesFallBackToTheCores) {
  // Two cores of two threads each.
  for (int cpu = 0; cpu < 4; ++cpu) {
    write("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_cpus_list",
          cpu % 2 == 0 ? "0,2\n" : "1,3\n");
  }
  for (const char* text : {"", "garbage", "cpu0 1 2\ncpu1\n",
                           "cpu0 99999999999999999999999 0 0 0 0 0 0 0\n"}) {
    write("/proc/stat", text);
    write("/proc/loadavg", text);
    write("/proc/self/cgroup", text);
    write("/sys/fs/cgroup/cpu.max", text);
    auto threads = choice(cpus(4));
    EXPECT_EQ(threads.next(), 2) << text;
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    EXPECT_EQ(threads.next(), 2) << text;
  }
  // Nothing there at all.
  std::filesystem::remove_all(root_ + "/proc");
  std::filesystem::remove_all(root_ + "/sys/fs");
  EXPECT_EQ(choice(cpus(4)).next(), 2);
}

}  // namespace
