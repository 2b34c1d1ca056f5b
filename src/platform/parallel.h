// The one way work is spread over threads: every index of a range is handed to exactly
// one call, on the caller's thread and up to threads - 1 more.
//
// Indices are taken in order from a shared counter, so which thread runs an index
// depends on timing; callers write each index's result to its own place, which keeps
// their output independent of the thread count. A thread that cannot be started leaves
// its share to the others (fewer threads, the same result). The first exception a call
// throws stops the handing out of indices and is rethrown in the caller once every
// thread has returned, so a std::bad_alloc in a worker reaches the caller as itself.
#pragma once
#include <cstddef>
#include <functional>
#include <thread>

namespace platform {

// work(index, worker): worker is the slot, 0 to threads - 1, of the thread making the
// call, for state a thread keeps across its calls (a decoder, scratch memory); slot 0
// is the caller's thread.
using ParallelWork = std::function<void(std::size_t index, std::size_t worker)>;

// Starts one worker thread; replaceable so that a test can refuse a start.
using ThreadStarter = std::thread (*)(std::function<void()> body);
std::thread startThread(std::function<void()> body);

void parallelFor(std::size_t count, std::size_t threads, const ParallelWork& work,
                 ThreadStarter start = startThread);

}  // namespace platform
