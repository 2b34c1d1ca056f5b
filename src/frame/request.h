// Request reading: at most `maximum` bytes of standard input, parsed as one JSON object.
#pragma once
#include <cstddef>
#include <string>
#include <variant>

#include "base/json.h"

namespace frame {

inline constexpr std::size_t defaultRequestBytes = 65536;
inline constexpr std::size_t requestChunkBytes = 4096;

// Reads fd in chunks of at most 4096 bytes, never taking more than maximum + 1 bytes,
// and parses the result. An empty input is an empty object. On failure returns the
// message of the usage failure ("cannot read request", "request exceeds N bytes",
// "request is not a JSON object").
std::variant<Json, std::string> readRequestFrom(int fd, std::size_t maximum);

// readRequestFrom(standard input); calls fail(message, "usage") on failure.
Json readRequest(std::size_t maximum = defaultRequestBytes);

}  // namespace frame
