#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

namespace platform {

std::thread startThread(std::function<void()> body) { return std::thread(std::move(body)); }

void parallelFor(std::size_t count, std::size_t threads, const ParallelWork& work, ThreadStarter start) {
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
    pool.reserve(threads - 1);
    for (std::size_t worker = 1; worker < threads; ++worker) pool.push_back(start([&run, worker] { run(worker); }));
  } catch (...) {
    // Fewer threads than asked: the ones running and this one share every index.
  }
  run(0);
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace platform
