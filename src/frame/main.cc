// Entry point: one command word, at most one JSON request, one reply line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extract/extract.h"
#include "frame/fail.h"
#include "frame/reply.h"
#include "frame/request.h"
#include "frame/watchdog.h"
#include "image/protocol/dispatcher.h"
#include "image/protocol/validation.h"
#include "model/availability.h"
#include "model/classify.h"
#include "model/interpret.h"

namespace {

constexpr const char* usageText =
    "usage: korvane-content-helper "
    "availability|extract|classify|interpret|image_availability|convert_image|inspect_image|probe_images";
constexpr std::size_t probeRequestBytes = 2097152;
constexpr std::int64_t extractMemoryMegabytes = 2048;
constexpr std::int64_t modelMemoryMegabytes = 4096;

bool isImageCommand(std::string_view word) {
  return word == "image_availability" || word == "convert_image" || word == "inspect_image" ||
         word == "probe_images";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail(usageText, "usage");
  const std::string_view command = argv[1];

  if (command == "availability") {
    emit(availabilityReply());
    return 0;
  }
  if (command == "extract") {
    Json request = readRequest(defaultRequestBytes);
    startMemoryWatchdog(extractMemoryMegabytes);
    emit(extractReply(request));
    return 0;
  }
  if (command == "classify" || command == "interpret") {
    Json request = readRequest(defaultRequestBytes);
    startMemoryWatchdog(modelMemoryMegabytes);
    const bool classify = command == "classify";
    emit(runBlocking([&request, classify] { return classify ? classifyReply(request) : interpretReply(request); }));
    return 0;
  }
  if (isImageCommand(command)) {
    Json request = readRequest(command == "probe_images" ? probeRequestBytes : defaultRequestBytes);
    if (auto megabytes = imageMemoryLimit(request)) startMemoryWatchdog(*megabytes);
    emit(imageCommandReply(command, request));
    return 0;
  }
  fail("unknown command " + std::string(command), "usage");
}
