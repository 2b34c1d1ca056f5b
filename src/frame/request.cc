#include "frame/request.h"

#include <algorithm>

#include "frame/fail.h"
#include "base/io.h"

std::variant<Json, std::string> readRequestFrom(int fd, std::size_t maximum) {
  std::string buffer;
  while (buffer.size() <= maximum) {
    std::size_t want = std::min(requestChunkBytes, maximum + 1 - buffer.size());
    std::size_t held = buffer.size();
    buffer.resize(held + want);
    long got = base::readSome(fd, buffer.data() + held, want);
    if (got < 0) return std::string("cannot read request");
    buffer.resize(held + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (buffer.size() > maximum) return "request exceeds " + std::to_string(maximum) + " bytes";
  if (buffer.empty()) return Json::object();
  Json parsed = Json::parse(buffer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::string("request is not a JSON object");
  return parsed;
}

Json readRequest(std::size_t maximum) {
  auto result = readRequestFrom(0, maximum);
  if (auto* message = std::get_if<std::string>(&result)) fail(*message, "usage");
  return std::get<Json>(std::move(result));
}
