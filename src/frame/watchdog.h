// The memory watchdog and the blocking bridge around a command handler.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "base/json.h"
#include "platform/supervised.h"

namespace frame {

// Exit status of the memory watchdog, distinct from a reply (0) and the failure exit (1).
inline constexpr int memoryExitCode = 3;

// Largest accepted ceiling in megabytes: its byte count still fits in 64 bits.
inline constexpr std::int64_t maxWatchdogMegabytes = (std::int64_t{1} << 44) - 1;

// Checks resident memory at once, then every 0.2 s on a thread of its own (64 KiB
// stack); above megabytes << 20 bytes it writes one line to standard error and ends
// the process with memoryExitCode. A model exchange's child process counts with this
// one: when both together pass the ceiling, the child is ended instead (its exchange
// fails with a reply). Values outside 1 ... 2^44 - 1 start nothing. Call once.
void startMemoryWatchdog(std::int64_t megabytes);

// The same in two steps, for a run that confines itself between them: the first sample
// now (the ceiling when one is armed), then the samples of the ceiling armed, taken
// either by the thread that waits for a supervised child (memoryWatch), or, for a short
// run in this process (a probe in place) where starting a thread would cost a fifth of
// the run, by a SIGALRM handler with only calls that are safe there (startMemoryAlarm).
std::optional<std::uint64_t> armMemoryWatchdog(std::int64_t megabytes);
platform::SupervisorWatch memoryWatch(std::uint64_t ceiling);
void startMemoryAlarm(std::uint64_t ceiling);
void stopMemoryAlarm();

// The line the watchdog writes, line feed included.
std::string watchdogLine(std::uint64_t resident, std::uint64_t ceiling);

// Runs operation on a detached thread and blocks until it has stored its reply. When the
// operation throws, or no thread can be started, the reply is failure (built beforehand,
// so that memory running out still gets one).
Json runBlocking(std::function<Json()> operation, Json failure);

}  // namespace frame
