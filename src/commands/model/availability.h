// The "availability" command and the model refusal shared by "classify" and "interpret".
#pragma once
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/model/availability.h"

namespace commands {

struct ModelState {
  bool modelAvailable;
  std::optional<std::string> reasonCode;  // absent when the model can be used
  std::string userMessage;
};

// Asks the platform afresh; nothing is cached.
ModelState modelState();

// The row of the state table for the installed model as it was opened; the sentences
// of a missing or unreadable file name its path, with ~ for the home folder.
ModelState modelStateFor(const platform::InstalledModel& model);

// {"ok":true, helper_version, provider, model, os, readers, model_available, message, reason}.
Json availabilityReply();

// {"ok":false, "error": message, "code":"model_unavailable", "reason"} for a state.
Json unavailableReply(const ModelState& state);

}  // namespace commands
