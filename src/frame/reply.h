// Reply emission: one compact JSON line on standard output.
#pragma once
#include <string>

#include "base/json.h"

namespace frame {

// The fixed line printed when a reply cannot be serialised (no line feed).
inline constexpr const char* encodeFailureLine =
    R"({"code":"encode","error":"cannot encode reply","ok":false})";

// Compact JSON with keys sorted at every level and every "/" written as "\/".
// Returns encodeFailureLine when the value holds text that is not valid UTF-8.
std::string encodeReply(const Json& reply);

// Writes encodeReply(reply) and a line feed to standard output. Never fails outward.
void emit(const Json& reply);

}  // namespace frame
