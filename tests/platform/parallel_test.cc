/*
 * Runs parallelFor and orderedBands with callbacks that record what they were called with, then
 * checks the records once the call has returned or thrown. The callbacks run on several threads,
 * so most records are atomics. Two replacements for the thread starter throw the error std::thread
 * gives when the system has no thread to spare, which drives the paths where fewer workers run
 * than were asked for. The one that allows some starts counts them down in a global, so a test
 * sets that before each run.
 */
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::thread refuseEveryStart(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

std::atomic<int> startsLeft{0};
std::thread refuseAfterSomeStarts(std::function<void()> body) {
  // The test sees the value before the decrement: from 1, the first call starts a thread and the
  // second throws. The null body is never run, since refuseEveryStart throws first.
  if (startsLeft-- <= 0) refuseEveryStart(nullptr);
  return platform::startThread(std::move(body));
}

TEST(ParallelFor, EveryIndexRunsExactlyOnceOnTheWorkersItNames) {
  struct Case {
    std::size_t count;
    std::size_t threads;
  };
  // The edges are no work, one index, more threads than indexes, and zero threads, which still has
  // to run all 1000 indexes on worker 0.
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{7, 1}, Case{100, 2}, Case{100, 3}, Case{5, 64}, Case{1000, 0}}) {
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<std::size_t> highestWorker{0};
    platform::parallelFor(c.count, c.threads, [&](std::size_t i, std::size_t worker) {
      ++runs[i];
      std::size_t seen = highestWorker;
      // Keeps a running maximum without a lock. A failed exchange reloads seen, so the loop ends
      // once another worker has stored a number at least as high.
      while (worker > seen && !highestWorker.compare_exchange_weak(seen, worker)) {
      }
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i], 1) << c.count << " " << c.threads << " at " << i;
    // Worker numbers stay below the smaller of count and threads, but at least one: 5 indexes on
    // 64 threads may name workers 0 to 4.
    EXPECT_LT(highestWorker.load(), std::max<std::size_t>(1, std::min(c.count, c.threads)));
  }
}

TEST(ParallelFor, ThreadsThatCannotStartLeaveTheirShareToTheOthers) {
  for (int starts : {0, 1}) {
    startsLeft = starts;
    std::vector<std::atomic<int>> runs(50);
    platform::parallelFor(runs.size(), 4, [&](std::size_t i, std::size_t) { ++runs[i]; }, refuseAfterSomeStarts);
    for (auto& run : runs) EXPECT_EQ(run, 1) << starts << " threads started";
  }
}

TEST(ParallelFor, AWorkersExceptionReachesTheCallerAsItselfOnceEveryThreadHasReturned) {
  std::atomic<int> running{0};
  const auto throwing = [&](std::size_t i, std::size_t) {
    ++running;
    // The throw skips the decrement below, so this call stays counted for good.
    if (i == 3) throw std::bad_alloc();
    --running;
  };
  EXPECT_THROW(platform::parallelFor(1000, 4, throwing), std::bad_alloc);
  EXPECT_EQ(running, 1);  // only the call that threw is left counted: every other one finished
  // The other workers hold their first index until the caller has thrown, so the caller
  // always gets a share of its own, however the threads are scheduled.
  std::atomic<bool> callerThrew{false};
  EXPECT_THROW(platform::parallelFor(10, 3, [&](std::size_t, std::size_t worker) {
                 if (worker != 0) {
                   while (!callerThrew) std::this_thread::yield();
                   return;
                 }
                 // Set before the throw, because the other workers spin on it and would never
                 // return otherwise.
                 callerThrew = true;
                 throw std::runtime_error("the caller's own share");
               }),
               std::runtime_error);
}

// Bands are used in order, each once, and a slot is made again only after its band was
// used; bands are made on other threads, and when none can start, on the caller's.
TEST(OrderedBands, EveryBandIsUsedOnceInOrderWithinItsSlots) {
  struct Case {
    std::size_t count;
    std::size_t threads;
    bool refuseStarts;
  };
  for (const Case c : {Case{0, 4, false}, Case{1, 4, false}, Case{7, 1, false}, Case{100, 3, false},
                       Case{100, 8, false}, Case{50, 0, false}, Case{30, 4, true}}) {
    // One slot more than there are workers: 100 bands on 3 threads share 4 slots, so band 5 goes
    // into slot 1.
    const std::size_t slots = std::max<std::size_t>(1, std::min(c.count, c.threads)) + 1;
    std::vector<std::atomic<int>> slotBand(slots);  // the band a slot holds, -1 while empty
    for (auto& band : slotBand) band = -1;
    std::vector<std::size_t> used;
    std::atomic<bool> misplaced{false};
    const auto make = [&](std::size_t band, std::size_t slot, std::size_t worker) {
      if (slot != band % slots || worker >= std::max<std::size_t>(c.threads, 1) || slotBand[slot] != -1) misplaced = true;
      slotBand[slot] = static_cast<int>(band);
    };
    const auto use = [&](std::size_t band, std::size_t slot) {
      if (slotBand[slot] != static_cast<int>(band)) misplaced = true;
      // Emptying the slot lets make accept the next band there; a band made before this point
      // finds the old number and sets misplaced.
      slotBand[slot] = -1;
      used.push_back(band);
    };
    if (c.refuseStarts) {
      platform::orderedBands(c.count, c.threads, make, use, refuseEveryStart);
    } else {
      platform::orderedBands(c.count, c.threads, make, use);
    }
    EXPECT_FALSE(misplaced) << c.count << " bands on " << c.threads;
    // Stops the test on a wrong size, so the loop below cannot read past the end of used.
    ASSERT_EQ(used.size(), c.count);
    for (std::size_t b = 0; b < c.count; ++b) EXPECT_EQ(used[b], b);
  }
}

TEST(OrderedBands, AFailureOfEitherSideStopsBothAndReachesTheCaller) {
  for (const std::size_t failing : {0, 1, 9, 39}) {
    std::vector<std::size_t> used;
    EXPECT_THROW(platform::orderedBands(
                     40, 4,
                     [&](std::size_t band, std::size_t, std::size_t) {
                       if (band == failing) throw std::bad_alloc();
                     },
                     [&](std::size_t band, std::size_t) { used.push_back(band); }),
                 std::bad_alloc);
    for (std::size_t b = 0; b < used.size(); ++b) EXPECT_EQ(used[b], b);
    EXPECT_LE(used.size(), failing) << "a band used past the one that failed to be made";
    std::atomic<std::size_t> made{0};
    EXPECT_THROW(platform::orderedBands(
                     40, 4, [&](std::size_t, std::size_t, std::size_t) { ++made; },
                     [&](std::size_t band, std::size_t) {
                       if (band == failing) throw std::runtime_error("the hash");
                     }),
                 std::runtime_error);
    // The bands up to the failing one were handed to use, and the 4 + 1 slots may hold one more
    // each: failing at 9 allows 10 + 5 = 15.
    EXPECT_LE(made, failing + 1 + 4 + 1) << "bands made past the slots a failed use holds";
  }
}

}  // namespace
