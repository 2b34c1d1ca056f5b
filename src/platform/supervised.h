// Work on untrusted files in a child process of its own, so that whatever a file makes
// a third-party library do (crash, abort, loop) ends the child and becomes the caller's
// failure reply, never a silent end of this process.
//
// The child is forked from the calling thread: its standard output is a pipe back to the
// caller, its standard input and error are /dev/null, and it is killed when that thread
// or this process ends. It confines itself as the work would anyway; the caller reads no
// byte of any file. Nothing here prints or ends the calling process. One call at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

struct SupervisedEnd {
  // answered: the child wrote exactly one line and exited; crashed: it died by a signal;
  // vanished: it exited without one whole line; overran: a time budget ran out and the
  // child was ended.
  enum class Kind { answered, crashed, vanished, overran };
  Kind kind = Kind::vanished;
  std::string line;   // answered: the line, its line feed included
  int status = 0;     // answered: the child's exit status
  int signal = 0;     // crashed
  std::int64_t note = 0;  // the last value the child passed to noteToSupervisor, else 0
  std::chrono::steady_clock::time_point started;  // just before the child was made
};

// What the calling thread does every so often while it waits for the child (the memory
// watchdog's samples): no thread of its own need be started for it.
struct SupervisorWatch {
  std::chrono::milliseconds every{0};
  std::function<void()> check;  // may end this process
};

// Runs work in the child; its return value is the child's exit status. A child that
// cannot be made runs nothing and is vanished. watch.check, when given, runs on this
// thread every watch.every until the child has answered or ended.
SupervisedEnd runSupervised(const std::function<int()>& work, const SupervisorWatch& watch = {});

// Whether this process is a supervised child, for a test's stand-in of a failing library.
bool insideSupervisedChild();

// In the child, a value its caller gets back however the child ends (extract's page
// count, say). Does nothing outside a supervised child.
void noteToSupervisor(std::int64_t value);

// In the child, for its lifetime: the section must end within seconds of wall time, or
// the caller ends the child (overran). Does nothing outside a supervised child. Budgets
// do not nest: the innermost is the one in force, and its end clears it.
class TimeBudget {
 public:
  explicit TimeBudget(double seconds);
  ~TimeBudget();
  TimeBudget(const TimeBudget&) = delete;
  TimeBudget& operator=(const TimeBudget&) = delete;
};

// "SEGV" for SIGSEGV; the number for a signal without a name.
std::string signalName(int signal);

// For the memory watchdog, from any thread: the resident bytes of the running child (0
// when none runs), and ending it now.
std::uint64_t supervisedResidentBytes();
void endSupervised();

}  // namespace platform
