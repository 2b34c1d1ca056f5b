// A text's lines, for tests of the instructions' layout.
#pragma once
#include <string>
#include <vector>

// Split at every '\n'; a trailing '\n' gives a last empty line.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  out.push_back(text.substr(start));
  return out;
}
