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

// Current resident set size in bytes, or nothing when it cannot be read.
std::optional<std::uint64_t> residentBytes();

// Directory holding the running executable, without a trailing slash.
std::string executableDirectory();

}  // namespace platform
