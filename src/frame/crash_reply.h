// For work that runs in this process instead of a supervised child: a fatal signal (a
// crash, an abort) prints the reply made for it beforehand, as the child's end would
// have been answered, and ends the run with status 0. Between the two calls the signal
// handlers write one prepared line and end the process, nothing else.
#pragma once
#include <functional>
#include <string>

namespace frame {

// lineFor(signal) is the line for each fatal signal, its line feed included; made now.
void armCrashReplies(const std::function<std::string(int signal)>& lineFor);

// The signals' earlier handlers (and signal stack) again, before the run's own reply
// is printed.
void disarmCrashReplies();

}  // namespace frame
