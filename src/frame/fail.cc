#include "frame/fail.h"

#include <unistd.h>

#include <string>

#include "frame/reply.h"

namespace frame {

void fail(std::string_view message, std::string_view code) {
  emit(Json{{"ok", false}, {"error", std::string(message)}, {"code", std::string(code)}});
  // Nothing to tear down; and a command's child must not run the exit handlers it inherited.
  _exit(1);
}

}  // namespace frame
