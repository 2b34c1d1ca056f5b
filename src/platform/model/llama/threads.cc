/*
 * Decides how many threads to compute with, from the CPUs this process may use, their physical
 * cores, any cgroup quota and how busy other processes keep those CPUs. ThreadChoice takes a first
 * reading of clocks and busy ticks when constructed; next compares it with a later one, subtracts
 * this process's own CPU time and gives the rest of the load to threadsFor. The core count is
 * settled on the first call, while the load is measured again as time passes. The parsers take
 * text and a root path, so they work on any copy of the kernel's files.
 */
#include "platform/model/llama/threads.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>
#include <set>
#include <utility>

namespace platform::llama {
namespace {

// The start of a kernel file, up to limit bytes; empty when it cannot be read.
std::string readStart(const std::string& path, std::size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  // Reads until end of file, since files under /proc report no useful size and may arrive in
  // pieces. An error part way keeps what was read so far.
  while (text.size() < limit) {
    const ssize_t got = read(fd, chunk, std::min(sizeof chunk, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// Far beyond the CPU lines of any machine's /proc/stat, which come first.
constexpr std::size_t procStatLimit = std::size_t{1} << 20;

// The unsigned number at the start of text, which is then past it.
bool takeNumber(std::string_view& text, std::uint64_t& value) {
  // from_chars accepts neither blanks nor a sign, and fails on overflow; text is then left
  // unmoved.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

double seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

std::vector<int> allowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  // The list is never empty, even when the affinity call fails, as it does if the kernel's mask is
  // larger than cpu_set_t.
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

int physicalCores(const std::vector<int>& cpus, const std::string& cpuRoot) {
  std::set<std::string> cores;
  for (int cpu : cpus) {
    const std::string topology = cpuRoot + "/cpu" + std::to_string(cpu) + "/topology/";
    std::string siblings = readStart(topology + "core_cpus_list", 4096);
    if (siblings.empty()) siblings = readStart(topology + "thread_siblings_list", 4096);
    // Hardware threads of one core show the same sibling list, so distinct texts count cores: CPUs
    // 0 and 4 both reading "0,4" add one entry. A CPU without a list counts as a core of its own.
    cores.insert(siblings.empty() ? "cpu" + std::to_string(cpu) : siblings);
  }
  return std::max<int>(1, static_cast<int>(cores.size()));
}

bool parseBusyTicks(std::string_view procStat, const std::vector<int>& cpus, std::uint64_t& busyTicks) {
  std::set<int> missing(cpus.begin(), cpus.end());
  std::uint64_t busy = 0;
  while (!procStat.empty()) {
    std::string_view line = procStat.substr(0, procStat.find('\n'));
    procStat.remove_prefix(std::min(procStat.size(), line.size() + 1));
    std::uint64_t cpu = 0;
    if (line.substr(0, 3) != "cpu") continue;
    line.remove_prefix(3);
    // The summary line "cpu " has no number here and is skipped, as are CPUs outside the list.
    if (!takeNumber(line, cpu) || cpu > INT_MAX || missing.erase(static_cast<int>(cpu)) == 0) continue;
    // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
    for (int field = 0; field < 8; ++field) {
      if (line.empty() || line.front() != ' ') return false;
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      std::uint64_t value = 0;
      if (!takeNumber(line, value)) return false;
      // For "cpu0 100 0 50 800 50 0 0 0" this adds 150. Later guest fields are left out because
      // user and nice already include them.
      if (field != 3 && field != 4) busy += value;
    }
  }
  // A listed CPU without a line fails the reading: sums over different sets of CPUs could not be
  // subtracted from each other.
  if (cpus.empty() || !missing.empty()) return false;
  busyTicks = busy;
  return true;
}

int onlineCpus(std::string_view procStat) {
  int online = 0;
  while (!procStat.empty()) {
    const std::string_view line = procStat.substr(0, procStat.find('\n'));
    procStat.remove_prefix(std::min(procStat.size(), line.size() + 1));
    if (line.size() > 3 && line.substr(0, 3) == "cpu" && std::isdigit(static_cast<unsigned char>(line[3]))) ++online;
  }
  return online;
}

bool parseRunnable(std::string_view loadavg, int& runnable) {
  for (int field = 0; field < 3; ++field) {
    const std::size_t space = loadavg.find(' ');
    if (space == std::string_view::npos) return false;
    loadavg.remove_prefix(space + 1);
  }
  // In "0.20 0.18 0.12 3/512 9999" the text left here starts at "3/512", which gives 3.
  const auto [end, error] = std::from_chars(loadavg.data(), loadavg.data() + loadavg.size(), runnable);
  return error == std::errc() && end != loadavg.data() + loadavg.size() && *end == '/';
}

std::optional<std::string> parseCgroupPath(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    const std::string_view line = procSelfCgroup.substr(0, procSelfCgroup.find('\n'));
    procSelfCgroup.remove_prefix(std::min(procSelfCgroup.size(), line.size() + 1));
    if (line.substr(0, 4) == "0::/") return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<double> parseCpuMax(std::string_view cpuMax) {
  std::uint64_t quota = 0, period = 0;
  // "150000 100000" gives 1.5 CPUs; "max 100000" sets no limit and fails here.
  if (!takeNumber(cpuMax, quota) || cpuMax.empty() || cpuMax.front() != ' ') return std::nullopt;
  cpuMax.remove_prefix(1);
  if (!takeNumber(cpuMax, period) || quota == 0 || period == 0) return std::nullopt;
  if (!cpuMax.empty() && cpuMax != "\n") return std::nullopt;
  return static_cast<double>(quota) / static_cast<double>(period);
}

std::optional<double> cgroupCpuLimit(const std::string& root) {
  const std::optional<std::string> path = parseCgroupPath(readStart(root + "/proc/self/cgroup", 65536));
  if (!path) return std::nullopt;
  // The group's own limit and every parent's, up to the root, whose files a container's
  // own cgroup namespace shows.
  std::string group = *path == "/" ? std::string() : *path;
  std::optional<double> limit;
  for (;;) {
    const std::optional<double> cpus = parseCpuMax(readStart(root + "/sys/fs/cgroup" + group + "/cpu.max", 128));
    if (cpus && (!limit || *cpus < *limit)) limit = cpus;
    if (group.empty()) return limit;
    // "/a/b" becomes "/a", then empty, which is the root and ends the loop. The smallest limit met
    // on the way wins.
    group.resize(group.rfind('/'));
  }
}

int quotaThreads(double cpus) {
  // A half rounds down: 1.5 gives 1 and 1.6 gives 2. Clamping before the cast keeps a huge quota
  // within int.
  return static_cast<int>(std::clamp(std::ceil(cpus - 0.5), 1.0, 1e6));
}

double othersBusyCores(const CpuUse& before, const CpuUse& after, long ticksPerSecond) {
  const double wall = after.wallSeconds - before.wallSeconds;
  if (wall <= 0 || ticksPerSecond <= 0 || after.busyTicks < before.busyTicks) return 0;
  // At 100 ticks a second, 600 ticks over 2 seconds are 6 CPU seconds; less 2 of this process's
  // own, others kept (6 - 2) / 2 = 2 CPUs busy.
  const double busy = static_cast<double>(after.busyTicks - before.busyTicks) / static_cast<double>(ticksPerSecond);
  return std::max(0.0, (busy - (after.ownSeconds - before.ownSeconds)) / wall);
}

int threadsFor(int cores, int allowed, double othersBusy) {
  const int taken = static_cast<int>(std::floor(std::max(0.0, othersBusy) + 0.5));
  // Others' load uses up spare hardware threads first: with 4 cores and 8 allowed CPUs, a load of
  // 2.5 counts as 3 and still leaves 4 threads, while 5.6 counts as 6 and leaves 2.
  return std::clamp(std::min(cores, allowed - taken), 1, std::max(1, cores));
}

SystemView thisSystem() { return {"", allowedCpus()}; }

ThreadChoice::ThreadChoice(int fixed, SystemView system) : fixed_(fixed), system_(std::move(system)) {
  // The first reading starts here, so that loading the model already counts.
  if (fixed_ <= 0 && !sample(since_)) since_.wallSeconds = -1;
}

bool ThreadChoice::sample(CpuUse& use) const {
  use.wallSeconds = seconds(CLOCK_MONOTONIC);
  use.ownSeconds = seconds(CLOCK_PROCESS_CPUTIME_ID);
  // The clocks are already written when this fails, so next samples into a local and replaces
  // since_ only on success.
  return parseBusyTicks(readStart(system_.root + "/proc/stat", procStatLimit), system_.cpus, use.busyTicks);
}

int ThreadChoice::next() {
  if (fixed_ > 0) return fixed_;
  const int allowed = std::max<int>(1, static_cast<int>(system_.cpus.size()));
  if (!started_) {
    started_ = true;
    cores_ = physicalCores(system_.cpus, system_.root + "/sys/devices/system/cpu");
    if (const std::optional<double> quota = cgroupCpuLimit(system_.root)) cores_ = std::min(cores_, quotaThreads(*quota));
    CpuUse now;
    if (since_.wallSeconds >= 0 && sample(now) && now.wallSeconds - since_.wallSeconds >= shortestReading) {
      current_ = threadsFor(cores_, allowed, othersBusyCores(since_, now, sysconf(_SC_CLK_TCK)));
      since_ = now;
      return current_;
    }
    // Too short a reading to count clock ticks: the tasks wanting a CPU right now, less
    // this one, when they can only be on this process's CPUs.
    int runnable = 1;
    // The load average counts tasks of the whole machine, so it is used only if no CPU outside
    // this process's set is online. Otherwise runnable stays 1 and nobody else is counted.
    if (onlineCpus(readStart(system_.root + "/proc/stat", procStatLimit)) <= allowed)
      parseRunnable(readStart(system_.root + "/proc/loadavg", 128), runnable);
    current_ = threadsFor(cores_, allowed, runnable - 1);
    return current_;
  }
  if (since_.wallSeconds < 0 || seconds(CLOCK_MONOTONIC) - since_.wallSeconds < window) return current_;
  CpuUse now;
  // After a failed reading since_ stays, so the next successful one covers the longer span.
  if (!sample(now)) return current_;
  current_ = threadsFor(cores_, allowed, othersBusyCores(since_, now, sysconf(_SC_CLK_TCK)));
  since_ = now;
  return current_;
}

}  // namespace platform::llama
