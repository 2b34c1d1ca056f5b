// The requests of "convert_image" and "inspect_image": every member checked, then the
// pipeline run, then the success members of the reply. Failures throw ImageHelperError.
#pragma once
#include "base/json.h"

namespace commands {

Json convertImageMembers(const Json& request);
Json inspectImageMembers(const Json& request);

}  // namespace commands
