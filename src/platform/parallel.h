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

// Bands made on up to `threads` threads and used one at a time, in order, on the
// caller's thread, for work whose result must be consumed in order (a hash) while
// making a band costs far more than using it. make(band, slot, worker) fills the slot
// band % (threads + 1) and use(band, slot) reads it; a slot is made again only once the
// band it held was used, so the caller keeps threads + 1 slots of memory however many
// bands there are. The makers run on a thread of their own and threads - 1 more; when
// it cannot be started, each band is made and used in turn on the caller's thread. An
// exception of make or use stops the rest and is rethrown (make's, when both threw) once
// every thread has returned.
using BandMaker = std::function<void(std::size_t band, std::size_t slot, std::size_t worker)>;
using BandUser = std::function<void(std::size_t band, std::size_t slot)>;
void orderedBands(std::size_t count, std::size_t threads, const BandMaker& make, const BandUser& use,
                  ThreadStarter start = startThread);

}  // namespace platform
