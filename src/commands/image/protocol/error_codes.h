// The reply codes of the image commands' failures.
#pragma once
#include <string>

#include "commands/image/core/image_error.h"
#include "commands/image/protocol/image_command.h"

namespace commands {

// The reply code of error under an image command.
std::string protocolErrorCode(const ImageHelperError& error, ImageCommand command);

// The code of a failure that is not an ImageHelperError, and its fixed message.
std::string foreignErrorCode(ImageCommand command);
inline constexpr const char* foreignErrorMessage = "unexpected image helper failure";

}  // namespace commands
