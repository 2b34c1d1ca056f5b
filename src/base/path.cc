/*
 * Works on the bytes of the path alone, with no locale involved.
 */
#include "base/path.h"

namespace base {

std::string_view pathExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  // Cutting to the last piece first keeps directory dots out: "a.b/c" gives "", and ".pdf" gives
  // "pdf".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base
