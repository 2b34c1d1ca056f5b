// classify and interpret answer with the model refusal until the runtime lands.
#include "model/availability.h"
#include "model/classify.h"
#include "model/interpret.h"

Json classifyReply(const Json&) { return unavailableReply(); }
Json interpretReply(const Json&) { return unavailableReply(); }
