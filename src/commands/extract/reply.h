// The extract reply: nine keys, with text, or with "source" "none" and exactly one of
// "reason" (the file is unsuitable) and "limit" (a caller's limit stopped it).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace commands {

// The moment extraction started; every reply reports the seconds since.
using StartMark = std::chrono::steady_clock::time_point;

// The reply with "source" "none", no text, and exactly one of reason and limit.
Json none(std::optional<std::string_view> reason, std::optional<std::string_view> limit, std::int64_t pages,
          StartMark began);

// The reply with text; engine and source as the reader labels them.
Json textReply(std::string_view source, std::string_view engine, std::string text, std::int64_t pages,
               std::int64_t pagesRead, StartMark began);

}  // namespace commands
