// Entry point: one command word, at most one JSON request, one reply line.
#include <string>
#include <string_view>

#include "frame/commands.h"
#include "frame/fail.h"
#include "frame/reply.h"
#include "frame/request.h"
#include "frame/watchdog.h"

using namespace frame;

int main(int argc, char** argv) {
  if (argc != 2) fail(usageText(), "usage");
  const std::string_view word = argv[1];
  for (const Command& command : commandTable()) {
    if (command.word != word) continue;
    const Json request = command.requestBytes > 0 ? readRequest(command.requestBytes) : Json::object();
    if (auto megabytes = command.ceiling(request)) startMemoryWatchdog(*megabytes);
    emit(command.handler(request));
    return 0;
  }
  fail("unknown command " + std::string(word), "usage");
}
