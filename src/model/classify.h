// The "classify" command: one label for one document's text.
#pragma once
#include "frame/json.h"

// Runs on a worker thread through runBlocking; never throws.
Json classifyReply(const Json& request);
