// The one handler of the four image commands. Validates, runs the command and
// always returns a reply: every failure becomes {"ok":false,"code","message"}
// next to the echo members "protocol_version", "request_id" and "profile".
#pragma once
#include "base/json.h"
#include "commands/image/protocol/image_command.h"

namespace commands {

Json imageCommandReply(ImageCommand command, const Json& request);

}  // namespace commands
