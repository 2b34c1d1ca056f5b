/*
 * Maps a failure's kind, and for limits the limit that was hit, to a reply code; whatever has no
 * code of its own gets the command's general one.
 */
#include "commands/image/protocol/error_codes.h"

namespace commands {

// Probe and availability share the conversion code; only inspect has its own.
std::string foreignErrorCode(ImageCommand command) {
  return command == ImageCommand::inspect ? "inspection_failed" : "conversion_failed";
}

std::string protocolErrorCode(const ImageHelperError& error, ImageCommand command) {
  switch (error.kind()) {
    case ImageHelperError::Case::request:
      return "invalid_request";
    case ImageHelperError::Case::unsupported:
      return "unsupported_input";
    case ImageHelperError::Case::pixels:
      return "limit_pixels";
    case ImageHelperError::Case::limit:
      switch (error.limitKind()) {
        case Limit::inputBytes: return "limit_input_bytes";
        case Limit::outputBytes: return "limit_output_bytes";
        case Limit::canonicalPixels: return "limit_pixels";
        case Limit::memory: return "limit_memory";
        // An oversized profile is reported as unsupported input, not as a limit.
        case Limit::iccBytes: return "unsupported_input";
      }
      break;
    case ImageHelperError::Case::unreadable:
    case ImageHelperError::Case::output:
      break;
  }
  return foreignErrorCode(command);
}

}  // namespace commands
