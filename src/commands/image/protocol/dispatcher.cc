/*
 * Turns a request into a reply, whatever the outcome. imageCommandReply echoes the request's
 * identifying members, checks the envelope, runs the command through commandMembers, and merges
 * its members or writes a code and message from what was thrown. probeReplyInPlace wraps the same
 * path for a probe that this process can answer itself, and imageLostReply builds the failure when
 * the process running a command gave no answer. A probe's members are fully checked before the
 * process is confined, and confinement comes before its files are opened.
 */
#include "commands/image/protocol/dispatcher.h"

#include <algorithm>

#include "base/version.h"
#include "commands/image/protocol/error_codes.h"
#include "commands/image/protocol/probe.h"
#include "commands/image/protocol/requests.h"
#include "commands/image/protocol/validation.h"
#include "platform/image/image_source.h"
#include "platform/sandbox.h"
#include "platform/system.h"

namespace commands {

namespace {

// Runs before validation, so it must accept a bad request: a member that is absent or not a string
// is replaced by its fallback. The version is written as 1 whatever the request said.
Json echoMembers(const Json& request) {
  auto text = [&](const char* key, std::string_view fallback) {
    auto found = request.find(key);
    return found != request.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
  };
  return Json{{"protocol_version", 1},
              {"request_id", text("request_id", "")},
              {"profile", text("profile", fallbackProfile.name)}};
}

Json helperMember() {
  return Json{{"helper_version", helperVersion}, {"os_build", platform::operatingSystemBuild()}};
}

Json imageAvailability(const Json& request) {
  requireExactKeys(request, {"protocol_version", "request_id", "profile"});
  // Not confined: no file but the installed libraries is read, judged from their files
  // and the judgement remembered in the cache folder. The fixed text first, for callers
  // that match it; then what this installation lacks.
  const auto missing = platform::missingImageFacility();
  if (missing)
    throw ImageHelperError::output("ImageIO JPEG/HEIC decoders or PNG/JPEG encoders are unavailable: " + *missing);
  return Json{{"capabilities", {{"convert", true}, {"inspect", true}}}};
}

struct ProbeRequest {
  std::vector<ProbeItem> items;
  ImageLimits limits;
};

// The request's items and limits, validated, with this process confined to reading the
// items' files.
ProbeRequest confinedProbe(const Json& request) {
  requireExactKeys(request, {"protocol_version", "request_id", "profile", "items", "limits"});
  ProbeRequest probe{probeItems(request), imageLimits(request)};
  platform::SandboxAllowance allowance;
  // The list comes from the validated items, since files have to be named before confinement
  // begins.
  for (const ProbeItem& item : probe.items) allowance.readFiles.push_back(item.path);
  platform::enterSandbox(allowance);
  return probe;
}

Json probeImagesMembers(const Json& request) {
  const auto [items, limits] = confinedProbe(request);
  const std::vector<ProbeVerdict> verdicts = probeImages(items, limits.maxPixels);
  Json objects = Json::array();
  // verdicts[i] belongs to items[i], so the reply keeps the request's order, and a path given
  // twice gets two entries.
  for (std::size_t i = 0; i < items.size(); ++i) objects.push_back(probeItemJson(items[i], verdicts[i]));
  return Json{{"items", std::move(objects)}};
}

// Success members of the command, or a thrown failure.
Json commandMembers(ImageCommand command, const Json& request) {
  switch (command) {
    case ImageCommand::availability: return imageAvailability(request);
    case ImageCommand::probe: return probeImagesMembers(request);
    case ImageCommand::convert: return convertImageMembers(request);
    case ImageCommand::inspect: return inspectImageMembers(request);
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so a compiler
  // can warn when a new command is not handled.
  throw ImageHelperError::request("unknown image command");
}

}  // namespace

// The first try block is only a trial: a throw from validation or confinement becomes an empty
// result, and its message is dropped. When the trial passes, imageCommandReply validates and
// confines again on its way to the real reply.
std::optional<Json> probeReplyInPlace(const Json& request) {
  try {
    validateEnvelope(request);
    const std::vector<ProbeItem> items = confinedProbe(request).items;
    // One item that fails this look sends the whole batch away, because a reply covers all items
    // together.
    if (!std::all_of(items.begin(), items.end(),
                     [](const ProbeItem& item) { return platform::headersReadByOwnCode(item.path); }))
      return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  // The switch stays on only while the reply is made. A command's failure comes back from
  // imageCommandReply as a reply, not an exception, so the line that turns it off is still
  // reached.
  platform::keepToOwnCode(true);
  Json reply = imageCommandReply(ImageCommand::probe, request);
  platform::keepToOwnCode(false);
  // Asked after the probe, because an item may have changed since the look. The finished reply is
  // then thrown away, as it may hold refusals that come from this restriction alone.
  if (platform::ownCodeFellShort()) return std::nullopt;
  return reply;
}

Json imageCommandReply(ImageCommand command, const Json& request) {
  Json reply = echoMembers(request);
  try {
    validateEnvelope(request);
    // The command finishes before update merges anything, so one that throws leaves just the echo
    // members beside the error.
    Json members = commandMembers(command, request);
    reply.update(members);
    reply["ok"] = true;
    reply["helper"] = helperMember();
  } catch (const ImageHelperError& error) {
    reply["ok"] = false;
    reply["code"] = protocolErrorCode(error, command);
    reply["message"] = error.message();
  } catch (...) {
    reply["ok"] = false;
    reply["code"] = foreignErrorCode(command);
    reply["message"] = foreignErrorMessage;
  }
  return reply;
}

// Starts from the general message and replaces it for a crash or an overrun; another kind of end
// keeps it. The request need not be valid, since echoMembers supplies fallbacks.
Json imageLostReply(ImageCommand command, const Json& request, const platform::SupervisedEnd& end) {
  std::string message = "the image decoder ended without an answer";
  if (end.kind == platform::SupervisedEnd::Kind::crashed) {
    message = "the image decoder crashed (SIG" + platform::signalName(end.signal) + ")";
  } else if (end.kind == platform::SupervisedEnd::Kind::overran) {
    message = "the image decoder did not finish in time";
  }
  Json reply = echoMembers(request);
  reply["ok"] = false;
  reply["code"] = foreignErrorCode(command);
  reply["message"] = std::move(message);
  return reply;
}

}  // namespace commands
