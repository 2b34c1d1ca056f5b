// The "extract" command: the text of one PDF or image file.
#pragma once
#include "frame/json.h"

// The nine-key extract reply. Calls fail() itself when the request has no path.
Json extractReply(const Json& request);
