#include "frame/commands.h"

#include <array>

#include "commands/extract/extract.h"
#include "commands/image/protocol/dispatcher.h"
#include "commands/image/protocol/validation.h"
#include "commands/model/availability.h"
#include "commands/model/classify.h"
#include "commands/model/interpret.h"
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

std::optional<std::int64_t> noCeiling(const Json&) { return std::nullopt; }
std::optional<std::int64_t> extractCeiling(const Json&) { return 2048; }
std::optional<std::int64_t> modelCeiling(const Json&) { return platform::modelResidentCeilingMegabytes; }

Json extractHandler(const Json& request) {
  auto reply = commands::extractReply(request);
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

const std::array<Command, 8> table = {{
    {"availability", 0, noCeiling, [](const Json&) { return commands::availabilityReply(); }},
    {"extract", defaultRequestBytes, extractCeiling, extractHandler},
    {"classify", defaultRequestBytes, modelCeiling, modelHandler<commands::classifyReply>},
    {"interpret", defaultRequestBytes, modelCeiling, modelHandler<commands::interpretReply>},
    {"image_availability", defaultRequestBytes, commands::imageMemoryLimit, imageHandler<ImageCommand::availability>},
    {"convert_image", defaultRequestBytes, commands::imageMemoryLimit, imageHandler<ImageCommand::convert>},
    {"inspect_image", defaultRequestBytes, commands::imageMemoryLimit, imageHandler<ImageCommand::inspect>},
    {"probe_images", probeRequestBytes, commands::imageMemoryLimit, imageHandler<ImageCommand::probe>},
}};

}  // namespace

std::span<const Command> commandTable() { return table; }

std::string usageText() {
  std::string text = "usage: korvane-content-helper ";
  for (const Command& command : table) {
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
    if (auto megabytes = command.ceiling(request)) startMemoryWatchdog(*megabytes);
    emit(command.handler(request));
    return 0;
  }
  fail("unknown command " + std::string(word), "usage");
}

}  // namespace frame
