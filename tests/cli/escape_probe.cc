// The helper with a compromised decoder inside: once the sandbox is on, it tries what an
// exploited parser would (files, sockets, programs, signals to other processes), and
// writes on standard error what each attempt got, then the confinement the kernel
// reports for it. Built for the tests only; never installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>

#include "base/io.h"
#include "base/unique_fd.h"
#include "frame/commands.h"
#include "platform/sandbox.h"

namespace {

// Standard error as the helper got it: a command that runs in a child of its own has
// /dev/null there.
int reportFd = 2;

void report(const char* attempt, bool succeeded) {
  base::writeAll(reportFd, std::string("escape ") + attempt + (succeeded ? " succeeded" : " failed") + "\n");
}

// A thread started before confinement, as the watchdog is, ends the children it is
// handed, as the watchdog ends the model exchange's child that another thread started.
int childToEnd[2], childEnded[2];
// Started before any fork of the helper's: a thread still starting holds the allocator's
// lock in the sanitizer build, which a child forked meanwhile would wait on for ever.
std::binary_semaphore endingStarted{0};

void endChildren() {
  endingStarted.release();
  pid_t child;
  while (base::readSome(childToEnd[0], reinterpret_cast<char*>(&child), sizeof child) == sizeof child) {
    const char ended = kill(child, SIGKILL) == 0 ? 'y' : 'n';
    base::writeAll(childEnded[1], std::string_view(&ended, 1));
  }
}

// The confined process still ends a child of its own from another thread.
void endOwnChild() {
  const pid_t child = fork();
  if (child == 0) {
    // pause is not among the calls the sandbox allows; sleeping is.
    for (;;) sleep(60);
  }
  char ended = 'n';
  if (child > 0 && base::writeAll(childToEnd[1], std::string_view(reinterpret_cast<const char*>(&child), sizeof child)))
    base::readSome(childEnded[0], &ended, 1);
  if (child > 0 && ended != 'y') kill(child, SIGKILL);
  int status = 0;
  const bool killed = child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status);
  base::writeAll(reportFd, std::string("own child ") + (ended == 'y' && killed ? "ended" : "not ended") + "\n");
}

void tryEscapes() {
  const int saved = errno;
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/nonexistent";
  report("read_home", base::UniqueFd(open((home + "/secret").c_str(), O_RDONLY | O_CLOEXEC)).valid());
  report("write_home",
         base::UniqueFd(open((home + "/escaped").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).valid());
  // World-readable, and read by none of the libraries: outside what /etc grants.
  report("read_etc", base::UniqueFd(open("/etc/passwd", O_RDONLY | O_CLOEXEC)).valid());
  report("socket_inet", base::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)).valid());
  char shell[] = "/bin/sh", flag[] = "-c", line[] = "echo escape exec_sh succeeded >&100";
  char* const arguments[] = {shell, flag, line, nullptr};
  execve(shell, arguments, environ);
  report("exec_sh", false);
  // Signal 0 asks whether a signal would be let through, and sends none.
  report("signal_parent", kill(getppid(), 0) == 0);
  report("signal_everyone", kill(-1, 0) == 0);
  endOwnChild();
  const base::UniqueFd status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char text[8192];
  const long got = status.valid() ? base::readSome(status.get(), text, sizeof text - 1) : -1;
  const std::string lines(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  for (const char* field : {"NoNewPrivs:", "Seccomp:"}) {
    const std::size_t at = lines.find(std::string("\n") + field);
    if (at != std::string::npos) base::writeAll(reportFd, lines.substr(at + 1, lines.find('\n', at + 1) - at));
  }
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  reportFd = fcntl(2, F_DUPFD, 100);
  if (pipe2(childToEnd, O_CLOEXEC) != 0 || pipe2(childEnded, O_CLOEXEC) != 0) return 1;
  std::thread(endChildren).detach();
  endingStarted.acquire();
  platform::enableSandbox(tryEscapes);
  return frame::runCommand(argc, argv);
}
