/*
 * Spreads indexed work over threads, and builds on that a pipeline that makes bands in parallel
 * but consumes them in order. orderedBands runs parallelFor on a separate thread while the calling
 * thread waits for each band in turn; the two sides share used, made and stopped under one mutex
 * and one condition variable. A failure on either side sets stopped, which wakes the other so that
 * the final join can return.
 */
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

namespace platform {

std::thread startThread(std::function<void()> body) { return std::thread(std::move(body)); }

void parallelFor(std::size_t count, std::size_t threads, const ParallelWork& work, ThreadStarter start) {
  // At least one thread even for no indices, and no more than there are indices: count 3 with
  // threads 8 gives 3.
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // written only by the call that set `failed`
  const auto run = [&](std::size_t worker) {
    try {
      for (std::size_t i = next++; i < count && !failed.load(std::memory_order_relaxed); i = next++) work(i, worker);
    } catch (...) {
      if (!failed.exchange(true)) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  try {
    // Room is made before any thread runs: a push_back that threw while growing would destroy a
    // joinable std::thread, which ends the process.
    pool.reserve(threads - 1);
    for (std::size_t worker = 1; worker < threads; ++worker) pool.push_back(start([&run, worker] { run(worker); }));
  } catch (...) {
    // Fewer threads than asked: the ones running and this one share every index.
  }
  run(0);
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

void orderedBands(std::size_t count, std::size_t threads, const BandMaker& make, const BandUser& use,
                  ThreadStarter start) {
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
  // With 2 threads there are 3 slots: bands 0 to 2 may be made before any is used, and band 3,
  // which takes slot 0 again, waits until used is 1.
  const std::size_t slots = threads + 1;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t used = 0;  // bands used so far: band b may be made once b < used + slots
  std::vector<bool> made(count, false);
  bool stopped = false;  // a make or a use failed: nothing more is made or used
  const auto stop = [&] {
    {
      const std::lock_guard<std::mutex> held(lock);
      stopped = true;
    }
    changed.notify_all();
  };
  const auto makeBand = [&](std::size_t band, std::size_t worker) {
    {
      std::unique_lock<std::mutex> held(lock);
      changed.wait(held, [&] { return stopped || band < used + slots; });
      if (stopped) return;
    }
    try {
      make(band, band % slots, worker);
    } catch (...) {
      stop();
      throw;
    }
    {
      const std::lock_guard<std::mutex> held(lock);
      made[band] = true;
    }
    changed.notify_all();
  };
  std::exception_ptr makeFailure;  // read once `making` has been joined
  std::thread making;
  try {
    making = start([&] {
      try {
        parallelFor(count, threads, makeBand, start);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is carried over
        // the join.
        makeFailure = std::current_exception();
      }
    });
  } catch (...) {
    for (std::size_t band = 0; band < count; ++band) {
      make(band, band % slots, 0);
      use(band, band % slots);
    }
    return;
  }
  std::exception_ptr useFailure;
  try {
    for (std::size_t band = 0; band < count; ++band) {
      {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return stopped || made[band]; });
        if (stopped) break;
      }
      // Runs without the lock: the slot cannot be refilled until used moves past this band.
      use(band, band % slots);
      {
        const std::lock_guard<std::mutex> held(lock);
        used = band + 1;
      }
      changed.notify_all();
    }
  } catch (...) {
    useFailure = std::current_exception();
    stop();
  }
  making.join();
  if (makeFailure) std::rethrow_exception(makeFailure);
  if (useFailure) std::rethrow_exception(useFailure);
}

}  // namespace platform
