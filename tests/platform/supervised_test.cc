// A supervised child: how each way it can end reaches its caller.
#include "platform/supervised.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"

namespace {

using platform::SupervisedEnd;

// Runs small functions as supervised children and checks what the caller is told about their end.
// One complete line on descriptor 1 counts as an answer, whatever the exit status; no line, a
// partial one or two lines count as vanished. A signal or an exhausted time budget takes
// precedence over these and leaves the line empty. A second test covers the note a child leaves
// behind when it is killed.
TEST(SupervisedChild, EachWayTheChildEndsIsTold) {
  using Kind = SupervisedEnd::Kind;
  // The status is compared only for answered cases and the signal only for crashed ones, so the
  // zeros elsewhere are fillers. In answered cases a failed write returns 9 and shows up as a
  // wrong status.
  struct Case {
    const char* name;
    int (*work)();
    Kind kind;
    int status;  // answered
    int signal;  // crashed
    const char* line;
  };
  const Case cases[] = {
      {"one line", [] { return base::writeAll(1, "{\"ok\":true}\n") ? 0 : 9; }, Kind::answered, 0, 0, "{\"ok\":true}\n"},
      {"one line and status 1", [] { return base::writeAll(1, "usage\n") ? 1 : 9; }, Kind::answered, 1, 0, "usage\n"},
      {"a line written in pieces", [] { return base::writeAll(1, "{\"a\":") && base::writeAll(1, "1}\n") ? 0 : 9; },
       Kind::answered, 0, 0, "{\"a\":1}\n"},
      {"no line", [] { return 0; }, Kind::vanished, 0, 0, ""},
      {"a line cut short", [] { return base::writeAll(1, "{\"ok\":") ? 0 : 9; }, Kind::vanished, 0, 0, ""},
      {"two lines", [] { return base::writeAll(1, "a\nb\n") ? 0 : 9; }, Kind::vanished, 0, 0, ""},
      {"exit without the status", []() -> int { base::writeAll(1, "x\n"); _exit(0); }, Kind::answered, 0, 0, "x\n"},
      {"an abort after a line", []() -> int {
         // This line is complete, but the abort that follows means the caller must not receive it.
         base::writeAll(1, "x\n");
         abort();
       },
       Kind::crashed, 0, SIGABRT, ""},
#if defined(__SANITIZE_ADDRESS__)
      // The sanitizer reports a fault and aborts (scripts/test sets abort_on_error).
      {"a fault", []() -> int { raise(SIGSEGV); return 0; }, Kind::crashed, 0, SIGABRT, ""},
#else
      {"a fault", []() -> int { raise(SIGSEGV); return 0; }, Kind::crashed, 0, SIGSEGV, ""},
#endif
      {"a budget that runs out", []() -> int {
         const platform::TimeBudget budget(0.05);
         // pause returns after a handled signal, so the loop keeps the child from ending by
         // itself.
         for (;;) pause();
       },
       Kind::overran, 0, 0, ""},
      {"a budget kept", []() -> int {
         { const platform::TimeBudget budget(0.05); }
         // The budget's scope has closed by now, so this wait must not count against it.
         std::this_thread::sleep_for(std::chrono::milliseconds(150));
         return base::writeAll(1, "late\n") ? 0 : 9;
       },
       Kind::answered, 0, 0, "late\n"},
  };
  for (const Case& c : cases) {
    const SupervisedEnd end = platform::runSupervised(c.work);
    EXPECT_EQ(end.kind, c.kind) << c.name;
    EXPECT_EQ(end.line, c.line) << c.name;
    if (c.kind == Kind::answered) {
      EXPECT_EQ(end.status, c.status) << c.name;
    }
    if (c.kind == Kind::crashed) {
      EXPECT_EQ(end.signal, c.signal) << c.name;
    }
  }
  EXPECT_EQ(platform::supervisedResidentBytes(), 0u);
}

TEST(SupervisedChild, TheLastNoteOutlivesTheChild) {
  const SupervisedEnd end = platform::runSupervised([]() -> int {
    platform::noteToSupervisor(7);
    platform::noteToSupervisor(12);
    // SIGKILL cannot be caught, so the child has no chance to pass anything on as it dies: the 12
    // must already be with the supervisor, in place of the 7.
    raise(SIGKILL);
    return 0;
  });
  EXPECT_EQ(end.kind, SupervisedEnd::Kind::crashed);
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_EQ(end.note, 12);
  EXPECT_EQ(platform::signalName(SIGSEGV), "SEGV");
}

}  // namespace
