#include "frame/reply.h"

#include "base/io.h"

namespace frame {

std::string encodeReply(const Json& reply) {
  std::string compact;
  try {
    compact = reply.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return encodeFailureLine;
  }
  // Outside strings compact JSON holds no slash, so every slash here is string content.
  std::string out;
  out.reserve(compact.size() + 16);
  for (char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

void emit(const Json& reply) {
  std::string line = encodeReply(reply);
  line += '\n';
  base::writeAll(1, line);
}

}  // namespace frame
