/*
 * Turns a failure of the image commands into the text and code of its reply. An ImageHelperError
 * carries a case and a payload; protocolErrorCode maps the case, and for a limit the payload's
 * name, to a code. Failures with no code of their own take the fallback of foreignErrorCode, which
 * depends on the command word.
 */
#include "image/protocol/errors.h"

#include <cstdio>

namespace {

std::string megapixels(std::int64_t count) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MP", static_cast<double>(count) / 1000000.0);
  return text;
}

}  // namespace

ImageHelperError ImageHelperError::pixels(std::int64_t count, std::int64_t maximum) {
  // The payload stays empty; only the message is replaced, with counts such as 120000000 shown as
  // "120.0 MP".
  ImageHelperError error(Case::pixels, "");
  error.message_ = "Too large to convert: " + megapixels(count) + "; the limit is " + megapixels(maximum) + ".";
  return error;
}

std::string foreignErrorCode(std::string_view command) {
  return command == "inspect_image" ? "inspection_failed" : "conversion_failed";
}

std::string protocolErrorCode(const ImageHelperError& error, std::string_view command) {
  switch (error.kind()) {
    case ImageHelperError::Case::request:
      return "invalid_request";
    case ImageHelperError::Case::unsupported:
      return "unsupported_input";
    case ImageHelperError::Case::pixels:
      return "limit_pixels";
    case ImageHelperError::Case::limit: {
      const std::string& name = error.payload();
      if (name == "input_bytes") return "limit_input_bytes";
      if (name == "output_bytes") return "limit_output_bytes";
      if (name == "canonical_pixels") return "limit_pixels";
      if (name == "memory") return "limit_memory";
      // A limit name not listed above, such as "icc_bytes", is reported as an unsupported input.
      return "unsupported_input";
    }
    case ImageHelperError::Case::unreadable:
    case ImageHelperError::Case::output:
      break;
  }
  return foreignErrorCode(command);
}
