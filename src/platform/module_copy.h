// What a module hands over is copied into our own memory, then handed back to the
// module's release function; the release runs on every path out, also when the copy
// throws (std::bad_alloc on a large picture, say).
#pragma once
#include <utility>

namespace platform {

template <typename Copy, typename Release>
auto copyThenRelease(Copy&& copy, Release&& release) {
  struct Releasing {
    Release& release;
    ~Releasing() { release(); }
  } releasing{release};
  return std::forward<Copy>(copy)();
}

}  // namespace platform
