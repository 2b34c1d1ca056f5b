// Process-wide constants of the helper.
#pragma once

inline constexpr const char* helperVersion = "7d3d1af5ff18ff0a";
// Exit status of the memory watchdog, distinct from a reply (0) and the failure exit (1).
inline constexpr int memoryExitCode = 3;
