// Runs the built helper as a child process and collects what it did.
#pragma once
#include <chrono>
#include <string>
#include <vector>

struct HelperRun {
  int status = -1;          // exit status, or -1 when killed by a signal
  int signal = 0;           // the signal that ended it, if any
  bool timedOut = false;    // killed after the time limit
  std::string out;
  std::string err;
};

struct HelperInput {
  std::string bytes = {};         // written to standard input
  bool endless = false;           // after bytes, keep writing spaces until the helper stops reading
  bool keepOpen = false;          // never close standard input (reading it would hang)
  std::vector<std::string> env = {};  // extra NAME=value entries
  int closedDescriptor = -1;          // a standard descriptor the helper starts without
};

// Path of the helper under test (set by the build).
std::string helperPath();

// Every completed run is also appended to the suite's reply log (see tests/schema).
HelperRun runHelper(const std::vector<std::string>& arguments, const HelperInput& input = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// The same for another copy of the helper, such as an installed one.
HelperRun runHelperAt(const std::string& path, const std::vector<std::string>& arguments,
                      const HelperInput& input = {}, std::chrono::milliseconds limit = std::chrono::seconds(60));
