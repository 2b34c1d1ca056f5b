// How many threads the model runtime's arithmetic uses, asked again before every
// evaluation. One per physical core this process may run on, no more than its cgroup's
// CPU quota, and no more than the cores other processes leave free on those CPUs: ggml's
// workers meet at spinning barriers, so a worker whose core another process takes (or
// the quota runs out under) stalls every other worker until it is back.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::llama {

// The CPUs this process may run on; at least one.
std::vector<int> allowedCpus();

// Where the kernel's facts are read: this process's, or a test's stand-in.
struct SystemView {
  std::string root;       // prefix of /proc and /sys: empty on the machine itself
  std::vector<int> cpus;  // the CPUs this process may run on
};
// This machine's files and this process's CPUs.
SystemView thisSystem();

// Physical cores among cpus (SMT siblings count once), from the topology under
// cpuRoot; a CPU without topology counts as a core of its own.
int physicalCores(const std::vector<int>& cpus, const std::string& cpuRoot = "/sys/devices/system/cpu");

// What the CPUs this process may use, and this process itself, have used up to one moment.
struct CpuUse {
  double wallSeconds = 0;        // monotonic clock
  std::uint64_t busyTicks = 0;   // the allowed CPUs' time not idle, in clock ticks
  double ownSeconds = 0;         // this process's CPU time, all its threads
};

// The busy ticks (user, nice, system, irq, softirq, steal) of cpus, summed from their own
// cpuN lines of /proc/stat; false unless every one of them has a whole line.
bool parseBusyTicks(std::string_view procStat, const std::vector<int>& cpus, std::uint64_t& busyTicks);

// The CPUs /proc/stat has a line for: those online.
int onlineCpus(std::string_view procStat);

// The tasks running or waiting for a CPU now on the whole machine (the fourth field of
// /proc/loadavg): they say how busy this process's CPUs are only when it may use all.
bool parseRunnable(std::string_view loadavg, int& runnable);

// The cgroup v2 path of /proc/self/cgroup's "0::" line; nothing without one.
std::optional<std::string> parseCgroupPath(std::string_view procSelfCgroup);

// The CPUs a cgroup's cpu.max ("quota period") grants; nothing for "max" or an
// unreadable text.
std::optional<double> parseCpuMax(std::string_view cpuMax);

// The smallest CPU quota of this process's cgroup and its parents under root's
// /sys/fs/cgroup; nothing when none is set or none can be read.
std::optional<double> cgroupCpuLimit(const std::string& root);

// The threads a quota of that many CPUs keeps running: the nearest whole number, a half
// down (half a CPU short counts as a core taken, as in threadsFor), at least 1.
int quotaThreads(double cpus);

// Cores that other processes kept busy on average between two moments.
double othersBusyCores(const CpuUse& before, const CpuUse& after, long ticksPerSecond);

// Threads for cores cores when others keep othersBusy of the allowed CPUs busy: from 1
// to cores, a core counted taken from half a core's use.
int threadsFor(int cores, int allowed, double othersBusy);

class ThreadChoice {
 public:
  // fixed > 0: always that many threads; otherwise chosen from the system, watched
  // from now on.
  explicit ThreadChoice(int fixed, SystemView system = thisSystem());

  // Threads for the next evaluation. Cheap enough before every token: the system is
  // read at most once per window.
  int next();

 private:
  bool sample(CpuUse& use) const;

  static constexpr double window = 0.25;  // seconds: enough clock ticks for a steady reading
  static constexpr double shortestReading = 0.1;  // below this the first choice looks at the run queue
  int fixed_;
  SystemView system_;
  int cores_ = 1;
  int current_ = 1;
  bool started_ = false;
  CpuUse since_;
};

}  // namespace platform::llama
