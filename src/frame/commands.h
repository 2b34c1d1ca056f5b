// The helper's commands: each word, the request it reads, the memory ceiling it arms
// and its handler. The one table serves the usage text and the dispatch.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/supervised.h"

namespace frame {

struct Command {
  std::string_view word;
  // Largest request in bytes; 0 when the command reads no standard input.
  std::size_t requestBytes;
  // The resident ceiling in megabytes for this request, or none.
  std::optional<std::int64_t> (*ceiling)(const Json& request);
  // The reply; the frame may end the process with a usage failure instead.
  Json (*handler)(const Json& request);
  // Commands whose libraries read untrusted files run their handler in a supervised
  // child; this is their reply when the child ends without one. Null: run here.
  Json (*lost)(const Json& request, const platform::SupervisedEnd& end) = nullptr;
  // For such a command, its reply here when no byte of a file needs reading; nothing
  // when the child must run. Null: the child always runs.
  std::optional<Json> (*unread)(const Json& request) = nullptr;
  // For such a command, its reply made here when no file of this request meets
  // third-party code; nothing when the child must run. A fatal signal meanwhile prints
  // lost's crash reply. May confine the process either way. Null: the child always runs.
  std::optional<Json> (*inPlace)(const Json& request) = nullptr;
};

// Every command, in the order the usage text lists them.
std::span<const Command> commandTable();

// "usage: korvane-content-helper availability|extract|...".
std::string usageText();

// The whole run: checks the one argument, reads the request, arms the watchdog, runs
// the handler and prints its reply; returns the exit status (0) or ends the process.
int runCommand(int argc, char** argv);

}  // namespace frame
