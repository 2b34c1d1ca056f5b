/*
 * Failures go through the same emit as normal replies, and before std::exit ends the process.
 */
#include "frame/fail.h"

#include <cstdlib>
#include <string>

#include "frame/reply.h"

namespace frame {

void fail(std::string_view message, std::string_view code) {
  emit(Json{{"ok", false}, {"error", std::string(message)}, {"code", std::string(code)}});
  std::exit(1);
}

}  // namespace frame
