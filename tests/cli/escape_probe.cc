// The helper with a compromised decoder inside: once the sandbox is on, it tries what an
// exploited parser would, and writes on standard error what each attempt got, then the
// confinement the kernel reports for it. Built for the tests only; never installed.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

void tryEscapes() {
  const int saved = errno;
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/nonexistent";
  report("read_home", base::UniqueFd(open((home + "/secret").c_str(), O_RDONLY | O_CLOEXEC)).valid());
  report("write_home",
         base::UniqueFd(open((home + "/escaped").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).valid());
  report("socket_inet", base::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)).valid());
  char shell[] = "/bin/sh", flag[] = "-c", line[] = "echo escape exec_sh succeeded >&100";
  char* const arguments[] = {shell, flag, line, nullptr};
  execve(shell, arguments, environ);
  report("exec_sh", false);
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
  platform::enableSandbox(tryEscapes);
  return frame::runCommand(argc, argv);
}
