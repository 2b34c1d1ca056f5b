/*
 * Chooses a thread count from the physical cores this process may use and the CPU time others used
 * between two samples. ThreadChoice samples when constructed, and its first next() counts the
 * cores and makes a first choice. Later calls return that choice until a window has passed, then
 * measure against the last sample and make the new one the baseline.
 */
#include "platform/model/llama/threads.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <set>

namespace platform::llama {
namespace {

// The start of a small kernel file; empty when it cannot be read.
std::string readStart(const std::string& path, std::size_t limit) {
  // One read, so longer content is cut at limit.
  std::string text(limit, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got;
  do got = read(fd, text.data(), text.size());
  while (got < 0 && errno == EINTR);
  close(fd);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

double seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The times are written even when the tick count fails, so the result must be checked before use
// is trusted as a baseline.
bool sample(CpuUse& use) {
  use.wallSeconds = seconds(CLOCK_MONOTONIC);
  use.ownSeconds = seconds(CLOCK_PROCESS_CPUTIME_ID);
  return parseBusyTicks(readStart("/proc/stat", 256), use.busyTicks);
}

}  // namespace

std::vector<int> allowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  // The affinity call can fail, for one when the kernel's mask is larger than cpu_set_t; CPU 0
  // then stands in.
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

int physicalCores(const std::vector<int>& cpus, const std::string& cpuRoot) {
  std::set<std::string> cores;
  for (int cpu : cpus) {
    const std::string topology = cpuRoot + "/cpu" + std::to_string(cpu) + "/topology/";
    std::string siblings = readStart(topology + "core_cpus_list", 4096);
    if (siblings.empty()) siblings = readStart(topology + "thread_siblings_list", 4096);
    // SMT siblings read the same list, so the set holds it once: CPUs 0 and 4 both reading "0,4"
    // make one core.
    cores.insert(siblings.empty() ? "cpu" + std::to_string(cpu) : siblings);
  }
  return std::max<int>(1, static_cast<int>(cores.size()));
}

bool parseBusyTicks(std::string_view procStat, std::uint64_t& busyTicks) {
  // The space matters: it tells the total line from the per-CPU lines such as "cpu0".
  if (procStat.substr(0, 4) != "cpu ") return false;
  procStat.remove_prefix(4);
  // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
  std::uint64_t busy = 0;
  for (int field = 0; field < 8; ++field) {
    while (!procStat.empty() && procStat.front() == ' ') procStat.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(procStat.data(), procStat.data() + procStat.size(), value);
    if (error != std::errc()) return false;
    procStat.remove_prefix(static_cast<std::size_t>(end - procStat.data()));
    // "cpu 100 0 50 800 20 0 5 0" gives 155, leaving out 800 and 20.
    if (field != 3 && field != 4) busy += value;
  }
  busyTicks = busy;
  return true;
}

bool parseRunnable(std::string_view loadavg, int& runnable) {
  for (int field = 0; field < 3; ++field) {
    const std::size_t space = loadavg.find(' ');
    if (space == std::string_view::npos) return false;
    loadavg.remove_prefix(space + 1);
  }
  // For "0.52 0.40 0.31 3/412 9876" the loop leaves "3/412 9876", and this reads 3.
  const auto [end, error] = std::from_chars(loadavg.data(), loadavg.data() + loadavg.size(), runnable);
  return error == std::errc() && end != loadavg.data() + loadavg.size() && *end == '/';
}

double othersBusyCores(const CpuUse& before, const CpuUse& after, long ticksPerSecond) {
  const double wall = after.wallSeconds - before.wallSeconds;
  if (wall <= 0 || ticksPerSecond <= 0 || after.busyTicks < before.busyTicks) return 0;
  const double busy = static_cast<double>(after.busyTicks - before.busyTicks) / static_cast<double>(ticksPerSecond);
  // With 300 ticks at 100 a second, 1 second of own time and 1 second of wall time, others kept 2
  // cores busy. Own time and ticks are counted separately, so the difference can fall below zero.
  return std::max(0.0, (busy - (after.ownSeconds - before.ownSeconds)) / wall);
}

int threadsFor(int cores, int allowed, double othersBusy) {
  const int taken = static_cast<int>(std::floor(std::max(0.0, othersBusy) + 0.5));
  // Others use up spare logical CPUs first: with 4 cores and 8 allowed CPUs, 2 taken still gives 4
  // threads, while 6 taken gives 2. The inner max keeps the clamp's range valid when cores is 0.
  return std::clamp(std::min(cores, allowed - taken), 1, std::max(1, cores));
}

// A wallSeconds of -1 marks a missing baseline for next().
ThreadChoice::ThreadChoice(int fixed) : fixed_(fixed) {
  // The first reading starts here, so that loading the model already counts.
  if (fixed_ <= 0 && !sample(since_)) since_.wallSeconds = -1;
}

int ThreadChoice::next() {
  if (fixed_ > 0) return fixed_;
  if (!started_) {
    started_ = true;
    const std::vector<int> cpus = allowedCpus();
    allowed_ = static_cast<int>(cpus.size());
    cores_ = physicalCores(cpus);
    CpuUse now;
    if (since_.wallSeconds >= 0 && sample(now) && now.wallSeconds - since_.wallSeconds >= shortestReading) {
      current_ = threadsFor(cores_, allowed_, othersBusyCores(since_, now, sysconf(_SC_CLK_TCK)));
      since_ = now;
      return current_;
    }
    // Too short a reading to count clock ticks: the tasks wanting a CPU right now, less this one.
    int runnable = 1;
    // An unreadable file leaves runnable at 1, which counts no other task.
    parseRunnable(readStart("/proc/loadavg", 128), runnable);
    // since_ is not moved here, so the next measured reading still runs from construction.
    current_ = threadsFor(cores_, allowed_, runnable - 1);
    return current_;
  }
  // Without a baseline the first choice stays for good.
  if (since_.wallSeconds < 0 || seconds(CLOCK_MONOTONIC) - since_.wallSeconds < window) return current_;
  CpuUse now;
  // since_ is kept on failure, so the next call tries again over a longer span.
  if (!sample(now)) return current_;
  current_ = threadsFor(cores_, allowed_, othersBusyCores(since_, now, sysconf(_SC_CLK_TCK)));
  since_ = now;
  return current_;
}

}  // namespace platform::llama
