// The seccomp filter's answers, call by call, in a child that confined itself.
#include "platform/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/io.h"

namespace {

// Tests the sandbox's filter from inside: a forked child confines itself, makes each system call
// in a table and sends back a line for each through a pipe. The parent builds the expected text
// from the same table and compares the two as a whole, so the order of the entries is shared by
// both sides. A call the filter lets through shows the kernel's own result for its arguments,
// which is success or an ordinary error.
struct Call {
  const char* name;
  long (*make)();
  int error;  // 0: allowed
};

long pipeBytes() {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  int bytes = 0;
  return ioctl(ends[0], FIONREAD, &bytes);
}

// Entries expected to pass either succeed or fail on their arguments with an errno other than
// EPERM, such as EBADF for reading descriptor -1, so a denial shows up as a difference. Signal 0
// makes kill and tgkill check the target without delivering anything.
const Call calls[] = {
    {"read, the lowest number", [] { return syscall(SYS_read, -1, nullptr, 0); }, EBADF},
    {"getpid", [] { return syscall(SYS_getpid); }, 0},
    {"mremap, next to calls denied", [] { return syscall(SYS_mremap, nullptr, 0, 0, 0); }, EINVAL},
    {"faccessat2, the highest allowed", [] { return syscall(SYS_faccessat2, AT_FDCWD, "/usr", F_OK, 0); }, 0},
    {"landlock, above every allowed call", [] { return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1); }, EPERM},
    {"seccomp", [] { return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, nullptr); }, EPERM},
    {"socket", [] { return syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0); }, EPERM},
    {"unshare", [] { return syscall(SYS_unshare, 0); }, EPERM},
    {"execve", [] { return syscall(SYS_execve, "/bin/true", nullptr, nullptr); }, EPERM},
    {"an x32 getpid", [] { return syscall(0x40000000 | SYS_getpid); }, EPERM},
    {"a number past every call", [] { return syscall(100000); }, EPERM},
    {"clone3", [] { return syscall(SYS_clone3, nullptr, 0); }, ENOSYS},
    {"clone into a user namespace", [] { return syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0); }, EPERM},
    {"ioctl on a pipe", pipeBytes, 0},
    {"ioctl typing into a terminal", [] {
       char c = 'x';
       return syscall(SYS_ioctl, 0, TIOCSTI, &c);
     },
     EPERM},
    {"kill of this process", [] { return syscall(SYS_kill, getpid(), 0); }, 0},
    {"kill of the process group", [] { return syscall(SYS_kill, 0, 0); }, EPERM},
    {"kill of every process", [] { return syscall(SYS_kill, -1, 0); }, EPERM},
    {"tgkill of this thread", [] { return syscall(SYS_tgkill, getpid(), gettid(), 0); }, 0},
    {"tgkill with a negative group", [] { return syscall(SYS_tgkill, -getpid(), gettid(), 0); }, EPERM},
};

TEST(SandboxFilter, EachCallGetsItsAnswer) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    platform::enableSandbox();
    // The report pipe was opened before this point, so the confined child only has to write to it.
    platform::enterSandbox({});
    std::string lines;
    for (const Call& call : calls) {
      errno = 0;
      const long result = call.make();
      // A denied socket, for example, gives "socket: 1", since EPERM is 1 on Linux.
      lines += std::string(call.name) + ": " + std::to_string(result < 0 ? errno : 0) + "\n";
    }
    base::writeAll(report[1], lines);
    _exit(0);
  }
  close(report[1]);
  std::string got;
  char buffer[4096];
  // Reading to the end before waitpid keeps the child from blocking on a full pipe while the
  // parent waits for it.
  for (long n; (n = base::readSome(report[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected;
  for (const Call& call : calls) expected += std::string(call.name) + ": " + std::to_string(call.error) + "\n";
  EXPECT_EQ(got, expected);
}

}  // namespace
