#include "frame/request.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/io.h"
#include "base/utf8.h"
#include "frame/fail.h"

namespace frame {

namespace {

// The request as UTF-8, found the way the platform's JSON reader finds the encoding: a
// byte-order mark first, else the pattern of zero bytes among the first four (a JSON
// text starts with an ASCII character). Nothing when the text is ill-formed.
std::optional<std::string> requestText(std::string_view bytes) {
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  auto wide = [&](std::size_t mark, int unitBytes, bool bigEndian) {
    return base::utf8FromWideText(bytes.substr(mark), unitBytes, bigEndian);
  };
  using namespace std::string_view_literals;
  if (bytes.size() >= 4) {
    if (starts("\xEF\xBB\xBF"sv)) return std::string(bytes.substr(3));
    if (starts("\x00\x00\xFE\xFF"sv)) return wide(4, 4, true);
    if (starts("\xFF\xFE\x00\x00"sv)) return wide(4, 4, false);
    if (starts("\xFE\xFF"sv)) return wide(2, 2, true);
    if (starts("\xFF\xFE"sv)) return wide(2, 2, false);
    const bool zero[4] = {bytes[0] == 0, bytes[1] == 0, bytes[2] == 0, bytes[3] == 0};
    if (zero[0] && zero[1] && zero[2]) return wide(0, 4, true);
    if (zero[1] && zero[2] && zero[3]) return wide(0, 4, false);
    if (zero[0] && zero[2]) return wide(0, 2, true);
    if (zero[1] && zero[3]) return wide(0, 2, false);
  } else if (bytes.size() >= 2) {
    if (bytes[0] == 0) return wide(0, 2, true);
    if (bytes[1] == 0) return wide(0, 2, false);
  }
  return std::string(bytes);
}

}  // namespace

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
  auto text = requestText(buffer);
  // A raw zero byte is no JSON anywhere, and the parser would take it for the end of
  // the input and ignore whatever follows.
  if (!text || text->find('\0') != std::string::npos) return std::string("request is not a JSON object");
  Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::string("request is not a JSON object");
  return parsed;
}

Json readRequest(std::size_t maximum) {
  auto result = readRequestFrom(0, maximum);
  if (auto* message = std::get_if<std::string>(&result)) fail(*message, "usage");
  return std::get<Json>(std::move(result));
}

}  // namespace frame
