#include "frame/commands.h"

#include <array>

#include "commands/extract/extract.h"
#include "commands/image/protocol/dispatcher.h"
#include "commands/image/protocol/validation.h"
#include "commands/model/availability.h"
#include "commands/model/classify.h"
#include "commands/model/interpret.h"
#include "base/io.h"
#include "frame/crash_reply.h"
#include "frame/fail.h"
#include "frame/reply.h"
#include "frame/request.h"
#include "frame/watchdog.h"
#include "platform/model/availability.h"
#include "platform/model/language_model.h"

namespace frame {

namespace {

using commands::ImageCommand;

constexpr std::size_t probeRequestBytes = 2097152;

// Returning nothing makes runCommand skip the watchdog.
std::optional<std::int64_t> noCeiling(const Json&) { return std::nullopt; }
// In megabytes: startMemoryWatchdog shifts it left by 20, so 2048 becomes 2147483648 bytes.
std::optional<std::int64_t> extractCeiling(const Json&) { return 2048; }
std::optional<std::int64_t> modelCeiling(const Json&) { return platform::modelResidentCeilingMegabytes; }

Json extractHandler(const Json& request) {
  auto reply = commands::extractReply(request);
  // fail does not return, so the std::get below never meets a usage failure.
  if (auto* usage = std::get_if<commands::ExtractUsageFailure>(&reply)) fail(usage->message, "usage");
  return std::get<Json>(std::move(reply));
}

template <Json (*reply)(const Json&)>
Json modelHandler(const Json& request) {
  platform::shareOneHeap();  // before the worker's first allocation
  // The model error the commands give, for an exception their reply could not catch.
  Json failure{{"ok", false}, {"error", "the model command failed unexpectedly"}, {"code", "model_error"}};
  return runBlocking([&request] { return reply(request); }, std::move(failure));
}

template <ImageCommand command>
Json imageHandler(const Json& request) {
  return commands::imageCommandReply(command, request);
}

std::optional<Json> extractUnread(const Json& request) {
  auto reply = commands::extractReplyUnread(request);
  if (!reply) return std::nullopt;
  if (auto* usage = std::get_if<commands::ExtractUsageFailure>(&*reply)) fail(usage->message, "usage");
  return std::get<Json>(std::move(*reply));
}

Json extractLost(const Json&, const platform::SupervisedEnd& end) { return commands::extractLostReply(end); }

template <ImageCommand command>
Json imageLost(const Json& request, const platform::SupervisedEnd& end) {
  return commands::imageLostReply(command, request, end);
}

// The command's reply made here, when it can make one without a child (only the helper's
// own code reads the request's files); nothing when it cannot. A crash, or memory past
// the ceiling (0: none), is answered as in a child, from before the first byte is read.
std::optional<int> runInPlace(const Command& command, const Json& request, std::uint64_t ceiling) {
  armCrashReplies([&](int signal) {
    platform::SupervisedEnd end;
    end.kind = platform::SupervisedEnd::Kind::crashed;
    end.signal = signal;
    return encodeReply(command.lost(request, end)) + '\n';
  });
  if (ceiling) startMemoryAlarm(ceiling);
  const std::optional<Json> reply = command.inPlace(request);
  if (!reply) stopMemoryAlarm();
  disarmCrashReplies();
  if (!reply) return std::nullopt;
  emit(*reply);
  return 0;
}

// The handler in a child whose standard output is the reply's way back; the child's
// exit status (1 after a usage failure) is the run's. The memory is sampled by this
// thread while it waits, so no thread is started.
int runInChild(const Command& command, const Json& request, std::uint64_t ceiling) {
  const platform::SupervisedEnd end = platform::runSupervised(
      [&] {
        emit(command.handler(request));
        return 0;
      },
      ceiling ? memoryWatch(ceiling) : platform::SupervisorWatch{});
  if (end.kind == platform::SupervisedEnd::Kind::answered) {
    base::writeAll(1, end.line);
    return end.status;
  }
  emit(command.lost(request, end));
  return 0;
}

const std::array<Command, 8> table = {{
    {"availability", 0, noCeiling, [](const Json&) { return commands::availabilityReply(); }},
    {"extract", defaultRequestBytes, extractCeiling, extractHandler, extractLost, extractUnread},
    {"classify", defaultRequestBytes, modelCeiling, modelHandler<commands::classifyReply>},
    {"interpret", defaultRequestBytes, modelCeiling, modelHandler<commands::interpretReply>},
    {"image_availability", defaultRequestBytes, commands::imageMemoryLimit, imageHandler<ImageCommand::availability>},
    {"convert_image", defaultRequestBytes, commands::imageMemoryLimit, imageHandler<ImageCommand::convert>,
     imageLost<ImageCommand::convert>},
    {"inspect_image", defaultRequestBytes, commands::imageMemoryLimit, imageHandler<ImageCommand::inspect>,
     imageLost<ImageCommand::inspect>},
    {"probe_images", probeRequestBytes, commands::imageMemoryLimit, imageHandler<ImageCommand::probe>,
     imageLost<ImageCommand::probe>, nullptr, commands::probeReplyInPlace},
}};

}  // namespace

std::span<const Command> commandTable() { return table; }

std::string usageText() {
  std::string text = "usage: korvane-content-helper ";
  for (const Command& command : table) {
    // Comparing addresses finds the first row, so the separator falls only between words.
    if (&command != &table.front()) text += '|';
    text += command.word;
  }
  return text;
}

int runCommand(int argc, char** argv) {
  if (argc != 2) fail(usageText(), "usage");
  const std::string_view word = argv[1];
  for (const Command& command : table) {
    if (command.word != word) continue;
    const Json request = command.requestBytes > 0 ? readRequest(command.requestBytes) : Json::object();
    const std::optional<std::int64_t> megabytes = command.ceiling(request);
    if (command.lost) {
      if (const std::optional<Json> reply = command.unread ? command.unread(request) : std::nullopt) {
        emit(*reply);
        return 0;
      }
      // Armed here, unconfined: the first sample reads this process's peak. 0: none.
      const std::uint64_t ceiling = megabytes ? armMemoryWatchdog(*megabytes).value_or(0) : 0;
      if (command.inPlace)
        if (const std::optional<int> status = runInPlace(command, request, ceiling)) return *status;
      return runInChild(command, request, ceiling);
    }
    if (megabytes) startMemoryWatchdog(*megabytes);
    emit(command.handler(request));
    return 0;
  }
  fail("unknown command " + std::string(word), "usage");
}

}  // namespace frame
