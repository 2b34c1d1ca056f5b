// The helper with a decoder inside that fails as a crafted file makes third-party code
// fail: once the command is confined, it does what KORVANE_TEST_FAILURE names (abort,
// segv, loop within a budget, exit without a reply, two lines, or hold memory). A command
// confined outside a supervised child runs no third-party code, only the helper's own:
// there it only crashes (abort, segv) or holds memory. Built for the tests only; never
// installed.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "frame/commands.h"
#include "platform/sandbox.h"
#include "platform/supervised.h"

namespace {

void fail() {
  const char* chosen = std::getenv("KORVANE_TEST_FAILURE");
  const std::string_view failure = chosen ? chosen : "";
  if (!platform::insideSupervisedChild() && failure != "abort" && failure != "segv" && failure != "memory") return;
  if (failure == "abort") std::abort();
  if (failure == "segv") raise(SIGSEGV);
  if (failure == "exit") _exit(0);
  if (failure == "two_lines") {
    base::writeAll(1, "{\"ok\":true}\n{\"ok\":true}\n");
    _exit(0);
  }
  if (failure == "loop") {
    const platform::TimeBudget budget(0.3);
    for (;;) asm volatile("");
  }
  if (failure == "memory") {
    static std::vector<char> held;
    for (;;) {
      held.resize(held.size() + (std::size_t{64} << 20));
      std::memset(held.data() + held.size() - (std::size_t{64} << 20), 1, std::size_t{64} << 20);
      usleep(10000);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::enableSandbox(fail);
  return frame::runCommand(argc, argv);
}
