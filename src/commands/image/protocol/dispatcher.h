// The one handler of the four image commands. Validates, runs the command and
// always returns a reply: every failure becomes {"ok":false,"code","message"}
// next to the echo members "protocol_version", "request_id" and "profile".
#pragma once
#include <optional>

#include "base/json.h"
#include "commands/image/protocol/image_command.h"
#include "platform/supervised.h"

namespace commands {

Json imageCommandReply(ImageCommand command, const Json& request);

// The probe's reply made in this process, when only the helper's own header readers
// read its items (no HEIC): this confines the process as the probe would and looks at
// the first bytes of every item first. Nothing when a child must run: an item needs a
// module (or came to, between the look and the probe), or the request is one the probe
// refuses before confining (the process is then left unconfined).
std::optional<Json> probeReplyInPlace(const Json& request);

// The failure reply when the child process that ran the command ended without its own
// (a decoder crashed or ran away): "conversion_failed", or "inspection_failed" for
// inspect_image, with a message naming what happened.
Json imageLostReply(ImageCommand command, const Json& request, const platform::SupervisedEnd& end);

}  // namespace commands
