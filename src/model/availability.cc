/*
 * Reports whether the on-device language model can be used, and why not. modelState asks the
 * platform and modelStateFor turns the answer into a flag, a reason code and a sentence for the
 * user. Both replies are built from that state: availabilityReply describes the helper as a whole,
 * while unavailableReply is the refusal of a command that needs the model.
 */
#include "model/availability.h"

#include "frame/version.h"
#include "platform/model/availability.h"
#include "platform/system.h"

namespace {

Json reasonJson(const ModelState& state) {
  // A state without a reason code gives a JSON null, so the "reason" member is present in both
  // replies.
  return state.reasonCode ? Json(*state.reasonCode) : Json(nullptr);
}

}  // namespace

ModelState modelState() { return modelStateFor(platform::systemModelAvailability()); }

ModelState modelStateFor(platform::ModelAvailability availability) {
  using platform::ModelAvailability;
  switch (availability) {
    case ModelAvailability::runtimeMissing:
      return {false, "unsupported_os", "Content understanding needs macOS 26 or later with Apple Intelligence."};
    case ModelAvailability::available:
      return {true, std::nullopt, "The on-device model is ready."};
    case ModelAvailability::deviceNotEligible:
      return {false, "device_not_eligible",
              "This Mac does not support Apple Intelligence, so content understanding is unavailable here."};
    case ModelAvailability::notEnabled:
      return {false, "apple_intelligence_not_enabled", "Turn on Apple Intelligence in System Settings, then check again."};
    case ModelAvailability::notReady:
      return {false, "model_not_ready", "macOS is still preparing the on-device model. Check again later."};
    case ModelAvailability::unavailable:
      // Leaves the switch for the general answer below, which also covers a value outside the
      // enumerators. With no default label, compilers can warn when a new enumerator is not
      // handled.
      break;
  }
  return {false, "unavailable", "The on-device model is unavailable on this Mac right now."};
}

Json availabilityReply() {
  // The state is read once, so that the flag, message and reason in the reply agree.
  ModelState state = modelState();
  return Json{
      {"ok", true},
      {"helper_version", helperVersion},
      {"provider", "apple-system-model"},
      {"model", "system-language-model"},
      {"os", platform::osVersionString()},
      {"readers", Json{{"embedded_text", true}, {"ocr", true}}},
      {"model_available", state.modelAvailable},
      {"message", state.userMessage},
      {"reason", reasonJson(state)},
  };
}

Json unavailableReply(const ModelState& state) {
  return Json{{"ok", false}, {"error", state.userMessage}, {"code", "model_unavailable"}, {"reason", reasonJson(state)}};
}
