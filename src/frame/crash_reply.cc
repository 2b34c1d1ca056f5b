#include "frame/crash_reply.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

namespace frame {

namespace {

constexpr std::array<int, 5> fatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Made at the first arming (no constructor runs at start-up for the runs that never arm).
std::string* lines = nullptr;
std::array<struct sigaction, fatalSignals.size()> previous;
stack_t previousStack;
std::atomic<bool> answering{false};
// A stack overflow on this thread still gets its line.
alignas(16) char alternateStack[65536];

// Uninstrumented: the sanitizer's bookkeeping before _exit asks the confined process for
// its stack limits, which it may not have.
__attribute__((no_sanitize("address", "undefined"))) void answerCrash(int signal) {
  // Threads that crash after the first wait to be ended with the process.
  if (answering.exchange(true)) {
    for (;;) pause();
  }
  for (std::size_t i = 0; i < fatalSignals.size(); ++i) {
    if (fatalSignals[i] != signal) continue;
    const char* data = lines[i].data();
    std::size_t left = lines[i].size();
    while (left > 0) {
      const ssize_t wrote = write(1, data, left);
      if (wrote <= 0) break;
      data += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
  }
  _exit(0);
}

}  // namespace

void armCrashReplies(const std::function<std::string(int signal)>& lineFor) {
  static std::array<std::string, fatalSignals.size()> made;
  for (std::size_t i = 0; i < fatalSignals.size(); ++i) made[i] = lineFor(fatalSignals[i]);
  lines = made.data();
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  sigaltstack(&stack, &previousStack);
  struct sigaction action {};
  action.sa_handler = answerCrash;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < fatalSignals.size(); ++i) sigaction(fatalSignals[i], &action, &previous[i]);
}

void disarmCrashReplies() {
  for (std::size_t i = 0; i < fatalSignals.size(); ++i) sigaction(fatalSignals[i], &previous[i], nullptr);
  sigaltstack(&previousStack, nullptr);
}

}  // namespace frame
