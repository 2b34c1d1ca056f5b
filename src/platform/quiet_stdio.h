// Stdio silenced for the length of a library call, for libraries in modules that print
// past their log handlers (libde265, llama.cpp's grammar parser). Only the C stdio
// streams move, to a sink: the helper writes its reply and the memory watchdog its line
// to file descriptors 1 and 2, which stay as they are. Nested and concurrent users share
// one swap; using C stdio on another thread meanwhile would race, and the helper never does.
#pragma once
#include <stdio.h>

#include <cstdio>
#include <mutex>

namespace platform {

class QuietStdio {
 public:
  QuietStdio() {
    std::lock_guard<std::mutex> lock(mutex());
    State& state = QuietStdio::state();
    if (state.users++ > 0 || !sink()) return;
    state.out = stdout;
    state.err = stderr;
    stdout = sink();
    stderr = sink();
  }
  ~QuietStdio() {
    std::lock_guard<std::mutex> lock(mutex());
    State& state = QuietStdio::state();
    if (--state.users > 0 || !state.out) return;
    stdout = state.out;
    stderr = state.err;
    state.out = state.err = nullptr;
  }
  QuietStdio(const QuietStdio&) = delete;
  QuietStdio& operator=(const QuietStdio&) = delete;

 private:
  struct State {
    int users = 0;  // decodes running now, on any thread
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
  };
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static State& state() {
    static State instance;
    return instance;
  }
  // Never closed: a library thread may still hold the pointer after a decode ends.
  static std::FILE* sink() {
    static std::FILE* const file = [] {
      const cookie_io_functions_t discard = {nullptr, [](void*, const char*, size_t size) -> ssize_t {
                                               return static_cast<ssize_t>(size);
                                             },
                                             nullptr, nullptr};
      std::FILE* made = fopencookie(nullptr, "w", discard);
      if (made) std::setvbuf(made, nullptr, _IONBF, 0);
      return made;
    }();
    return file;
  }
};

}  // namespace platform
