// Facts about the running system and process.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The kernel release as exactly three decimal numbers, e.g. "6.1.0" for "6.1.0-28-amd64".
std::string osVersionString();

// The first three numbers of a release text; missing numbers are 0.
std::string threeNumberVersion(std::string_view release);

// The kernel build string (uname version), or "unknown" when there is none.
std::string operatingSystemBuild();

// Current resident set size in bytes of this process (or of process pid), or nothing
// when it cannot be read.
std::optional<std::uint64_t> residentBytes(int pid = 0);

// The most this process has held resident at once (at least what it holds now), from one
// system call and no file; nothing when it cannot be read.
std::optional<std::uint64_t> peakResidentBytes();

// The most memory this process may hold: the watchdog's ceiling once one is set (before
// any handler runs), else the machine's physical memory.
void setMemoryCeiling(std::uint64_t bytes);
std::uint64_t memoryCeiling();

// What may still be held now: the ceiling less what is resident (0 when past it).
std::uint64_t memoryHeadroom();
// bytes <= memoryHeadroom(). An allocation sized by an untrusted header is checked with
// this before it is made.
bool memoryFits(std::uint64_t bytes);

// Threads for data-parallel pixel work: the CPUs this process may run on, 1 to 8.
unsigned pixelWorkerThreads();

// Directory holding the running executable, without a trailing slash.
std::string executableDirectory();

// The GNU build ID of the executable, in hex; empty when it was linked without one.
std::string executableBuildId();

// $XDG_CACHE_HOME (or ~/.cache when unset or not absolute)/korvane-content-helper, made
// when missing; empty when neither names a folder or the folder cannot be reached (or
// made) from "/" without following a link: a link there would hand the folder it points
// to, the home folder say, to the confined command.
std::string helperCacheDirectory();

}  // namespace platform
