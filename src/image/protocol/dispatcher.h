// The one handler of the four image commands. Validates, runs the command and
// always returns a reply: every failure becomes {"ok":false,"code","message"}
// next to the echo members "protocol_version", "request_id" and "profile".
#pragma once
#include <string_view>

#include "frame/json.h"

Json imageCommandReply(std::string_view command, const Json& request);
