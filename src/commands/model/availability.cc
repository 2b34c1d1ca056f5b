#include "commands/model/availability.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/version.h"
#include "platform/model/availability.h"
#include "platform/sandbox.h"
#include "platform/system.h"

namespace commands {

namespace {

Json reasonJson(const ModelState& state) {
  // Both branches are built as Json so that the conditional has one type. A state without a code
  // yields an explicit null, which keeps "reason" present in the reply.
  return state.reasonCode ? Json(*state.reasonCode) : Json(nullptr);
}

// A path as the person would type it: ~ for $HOME.
std::string shownPath(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return path;
  const std::string prefix = std::string(home) + "/";
  if (prefix == "//" || !path.starts_with(prefix)) return path;
  return "~/" + path.substr(prefix.size());
}

// The system's own words for an errno, never translated: "permission denied".
std::string errorWords(int error) {
  const char* words = strerrordesc_np(error);
  std::string text = words ? words : "error " + std::to_string(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

ModelState modelState() {
  platform::InstalledModel model = platform::openInstalledModel(platform::CacheUse::verdicts);
  // The model's header is the one input here that nobody vetted: without a model, or with
  // a verdict remembered for it, nothing is read but the helper's own files and stats.
  if (model.headerUnread) {
    platform::enterSandbox(platform::modelSandboxAllowance(model));
    platform::readInstalledHeader(model, platform::CacheUse::verdicts);
  }
  return modelStateFor(model);
}

ModelState modelStateFor(const platform::InstalledModel& model) {
  using platform::ModelAvailability;
  switch (model.availability) {
    // The reason codes and the ready sentence are what callers rely on; the other
    // sentences say what is true on this system and what the user can do about it.
    case ModelAvailability::runtimeMissing:
      return {false, "unsupported_os",
              "Content understanding needs the on-device model runtime, korvane-model.so, which this installation "
              "of the helper lacks."};
    case ModelAvailability::available:
      return {true, std::nullopt, "The on-device model is ready."};
    case ModelAvailability::memoryTooSmall:
      return {false, "device_not_eligible",
              "This computer has too little memory for the installed on-device model, so content understanding is "
              "unavailable here."};
    case ModelAvailability::notEnabled:
      return {false, "apple_intelligence_not_enabled",
              "No on-device model is installed. Copy a GGUF model to " +
                  shownPath(platform::modelSearchPaths().front()) + ", then check again."};
    case ModelAvailability::notReady:
      return {false, "model_not_ready",
              "The on-device model file is still being copied into place. Check again when the copy is complete."};
    case ModelAvailability::unreadable:
      return {false, "unavailable",
              "The installed model file " + shownPath(model.path) + " cannot be read: " + errorWords(model.openError) +
                  "."};
    case ModelAvailability::unavailable:
      break;
  }
  return {false, "unavailable",
          "The installed model file cannot be used: it is not a model this runtime reads, or it needs more memory "
          "than the helper may use."};
}

// "ok" says that the question was answered, not that the model can be used; that is
// "model_available". The state is fetched once, so the three members taken from it agree.
Json availabilityReply() {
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

}  // namespace commands
