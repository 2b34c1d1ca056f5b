#include "platform/supervised.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/io.h"
#include "base/unique_fd.h"
#include "platform/system.h"

namespace platform {
namespace {

// The running child, for the watchdog; cleared before the child is reaped, so its pid
// cannot name another process while it is set.
std::mutex childLock;
pid_t childPid = 0;

// In the child: where its notes and budgets go; -1 elsewhere.
int controlFd = -1;

// A control record: one kind byte and a 64-bit value, written whole (below PIPE_BUF).
constexpr char noteRecord = 'n';
constexpr char budgetRecord = 'b';  // milliseconds from now; 0 clears
constexpr char statusRecord = 's';  // the work's status, sent after its last output
constexpr std::size_t recordBytes = 1 + sizeof(std::int64_t);

// The longest reply line taken back: far beyond a probe of every item it may hold.
constexpr std::size_t maxLineBytes = std::size_t{64} << 20;

void sendRecord(char kind, std::int64_t value) {
  if (controlFd < 0) return;
  char record[recordBytes];
  record[0] = kind;
  std::memcpy(record + 1, &value, sizeof value);
  base::writeAll(controlFd, std::string_view(record, sizeof record));
}

[[noreturn]] void runChild(const std::function<int()>& work, pid_t parent, int outFd, int control) {
  // Ended with the thread that waits for it; a parent gone before this took effect
  // leaves nobody to answer.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (quiet < 0 || dup2(quiet, 0) < 0 || dup2(outFd, 1) < 0 || dup2(quiet, 2) < 0) _exit(127);
  // Standard output alone holds the pipe, so closing it ends the answer before exit does.
  close(outFd);
  close(quiet);
  controlFd = control;
  const int status = work();
  // The answer is whole: the caller need not wait for this address space to be torn down.
  sendRecord(statusRecord, status);
  close(1);
  close(control);
  _exit(status);
}

void setChild(pid_t pid) {
  const std::lock_guard lock(childLock);
  childPid = pid;
}

// One whole line: a line feed at the end and nowhere else.
bool oneLine(const std::string& bytes) {
  return !bytes.empty() && bytes.back() == '\n' && bytes.find('\n') == bytes.size() - 1;
}

// What the caller reads from the child's two pipes until both end, or until it stops
// reading them: a budget ran out, the line grew past its bound, or poll failed.
struct Reading {
  enum class Stop { ended, overran, tooLong, lost };
  Stop stop = Stop::ended;
  std::optional<int> status;  // the status the child sent after its last output
};

Reading readChild(int outFd, int controlFd, const SupervisorWatch& watch, SupervisedEnd& end) {
  Reading reading;
  auto stop = [&](Reading::Stop why) {
    reading.stop = why;
    return reading;
  };
  std::string records;
  constexpr auto noDeadline = std::chrono::steady_clock::time_point::max();
  auto deadline = noDeadline;
  auto nextCheck = watch.check ? std::chrono::steady_clock::now() + watch.every : noDeadline;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {controlFd, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline != noDeadline && deadline <= now) return stop(Reading::Stop::overran);
    if (nextCheck <= now) {
      watch.check();
      nextCheck = now + watch.every;
    }
    const auto wake = std::min(deadline, nextCheck);
    int timeout = -1;
    if (wake != noDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    }
    const int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return stop(Reading::Stop::lost);
    if (ready <= 0) continue;
    char chunk[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const long got = base::readSome(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        fds[i].fd = -1;  // poll skips it from now on
        continue;
      }
      (i == 0 ? end.line : records).append(chunk, static_cast<std::size_t>(got));
    }
    if (end.line.size() > maxLineBytes) return stop(Reading::Stop::tooLong);
    std::size_t used = 0;
    for (; records.size() - used >= recordBytes; used += recordBytes) {
      std::int64_t value;
      std::memcpy(&value, records.data() + used + 1, sizeof value);
      if (records[used] == noteRecord) {
        end.note = value;
      } else if (records[used] == statusRecord) {
        reading.status = static_cast<int>(value);
      } else if (records[used] == budgetRecord) {
        deadline = value <= 0 ? noDeadline : std::chrono::steady_clock::now() + std::chrono::milliseconds(value);
      }
    }
    records.erase(0, used);
  }
  return reading;
}

}  // namespace

SupervisedEnd runSupervised(const std::function<int()>& work, const SupervisorWatch& watch) {
  SupervisedEnd end;
  end.started = std::chrono::steady_clock::now();
  int out[2], control[2];
  if (pipe2(out, O_CLOEXEC) != 0) return end;
  base::UniqueFd outRead(out[0]), outWrite(out[1]);
  if (pipe2(control, O_CLOEXEC) != 0) return end;
  base::UniqueFd controlRead(control[0]), controlWrite(control[1]);

  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) runChild(work, parent, outWrite.get(), controlWrite.get());
  if (child < 0) return end;
  setChild(child);
  outWrite.close();
  controlWrite.close();

  const Reading reading = readChild(outRead.get(), controlRead.get(), watch, end);
  // A child nobody reads any more must not go on, nor wait on a full pipe.
  const bool read = reading.stop == Reading::Stop::ended;
  if (!read) kill(child, SIGKILL);
  setChild(0);
  if (read && reading.status && oneLine(end.line)) {
    // Reaped now if it is gone already; else it ends by itself, or with this process.
    waitpid(child, nullptr, WNOHANG);
    end.kind = SupervisedEnd::Kind::answered;
    end.status = *reading.status;
    return end;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (reading.stop == Reading::Stop::overran) {
    end.kind = SupervisedEnd::Kind::overran;
  } else if (read && WIFSIGNALED(status)) {
    end.kind = SupervisedEnd::Kind::crashed;
    end.signal = WTERMSIG(status);
  } else if (read && WIFEXITED(status) && oneLine(end.line)) {
    end.kind = SupervisedEnd::Kind::answered;
    end.status = WEXITSTATUS(status);
    return end;
  } else {
    end.kind = SupervisedEnd::Kind::vanished;
  }
  end.line.clear();
  return end;
}

std::string signalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name ? std::string(name) : std::to_string(signal);
}

bool insideSupervisedChild() { return controlFd >= 0; }

void noteToSupervisor(std::int64_t value) { sendRecord(noteRecord, value); }

TimeBudget::TimeBudget(double seconds) {
  sendRecord(budgetRecord, std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds * 1000))));
}

TimeBudget::~TimeBudget() { sendRecord(budgetRecord, 0); }

std::uint64_t supervisedResidentBytes() {
  // Read under the lock: the pid cannot be reaped and given to another process meanwhile.
  const std::lock_guard lock(childLock);
  return childPid == 0 ? 0 : residentBytes(childPid).value_or(0);
}

void endSupervised() {
  const std::lock_guard lock(childLock);
  if (childPid != 0) kill(childPid, SIGKILL);
}

}  // namespace platform
