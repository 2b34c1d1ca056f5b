// The one handler of the four image commands. Validates, runs the command and
// always returns a reply: every failure becomes {"ok":false,"code","message"}
// next to the echo members "protocol_version", "request_id" and "profile".
#pragma once
#include "base/json.h"
#include "commands/image/protocol/image_command.h"
#include "platform/supervised.h"

namespace commands {

Json imageCommandReply(ImageCommand command, const Json& request);

// Whether a probe may run in this process rather than in a child: this confines the
// process as the probe would, then looks at the first bytes of every item, and says yes
// when only the helper's own header readers will read them (no HEIC). No, leaving the
// process unconfined, for a request the probe would refuse before confining.
bool probeRunsInPlace(const Json& request);

// The failure reply when the child process that ran the command ended without its own
// (a decoder crashed or ran away): "conversion_failed", or "inspection_failed" for
// inspect_image, with a message naming what happened.
Json imageLostReply(ImageCommand command, const Json& request, const platform::SupervisedEnd& end);

}  // namespace commands
