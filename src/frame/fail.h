// The failure exit: prints {"code","error","ok":false} and ends the process with status 1.
#pragma once
#include <string_view>

namespace frame {

[[noreturn]] void fail(std::string_view message, std::string_view code = "helper_error");

}  // namespace frame
