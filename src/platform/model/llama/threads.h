// How many threads the model runtime's arithmetic uses, asked again before every
// evaluation. One per physical core this process may run on, but no more than the
// cores other processes leave free: ggml's workers meet at spinning barriers, so a
// worker whose core another process takes stalls every other worker until it is back.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::llama {

// The CPUs this process may run on; at least one.
std::vector<int> allowedCpus();

// Physical cores among cpus (SMT siblings count once), from the topology under
// cpuRoot; a CPU without topology counts as a core of its own.
int physicalCores(const std::vector<int>& cpus, const std::string& cpuRoot = "/sys/devices/system/cpu");

// What the system and this process have used of the CPUs up to one moment.
struct CpuUse {
  double wallSeconds = 0;        // monotonic clock
  std::uint64_t busyTicks = 0;   // every CPU's time not idle, in clock ticks
  double ownSeconds = 0;         // this process's CPU time, all its threads
};

// The busy ticks of /proc/stat's first line (user, nice, system, irq, softirq, steal).
bool parseBusyTicks(std::string_view procStat, std::uint64_t& busyTicks);

// The tasks running or waiting for a CPU now (the fourth field of /proc/loadavg).
bool parseRunnable(std::string_view loadavg, int& runnable);

// Cores that other processes kept busy on average between two moments.
double othersBusyCores(const CpuUse& before, const CpuUse& after, long ticksPerSecond);

// Threads for cores cores when others keep othersBusy of the allowed CPUs busy: from 1
// to cores, a core counted taken from half a core's use.
int threadsFor(int cores, int allowed, double othersBusy);

class ThreadChoice {
 public:
  // fixed > 0: always that many threads; otherwise chosen from the machine, watched
  // from now on.
  explicit ThreadChoice(int fixed);

  // Threads for the next evaluation. Cheap enough before every token: the system is
  // read at most once per window.
  int next();

 private:
  static constexpr double window = 0.25;  // seconds: enough clock ticks for a steady reading
  static constexpr double shortestReading = 0.1;  // below this the first choice looks at the run queue
  int fixed_;
  int cores_ = 1;
  int allowed_ = 1;
  int current_ = 1;
  bool started_ = false;
  CpuUse since_;
};

}  // namespace platform::llama
