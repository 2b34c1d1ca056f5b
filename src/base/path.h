// Path pieces as text, without touching the file system.
#pragma once
#include <string>
#include <string_view>

namespace base {

// The text after the last "." of the last path piece, exactly as written; "" when that
// piece has no ".".
std::string_view pathExtension(std::string_view path);

// text with A to Z turned into a to z; every other byte unchanged.
std::string asciiLowercase(std::string_view text);

}  // namespace base
