// The "interpret" command: a folder instruction turned into a filing rule.
#pragma once
#include "frame/json.h"

// Runs on a worker thread through runBlocking; never throws.
Json interpretReply(const Json& request);
