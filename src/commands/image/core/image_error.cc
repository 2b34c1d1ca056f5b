/*
 * Builds the two failures whose message is derived rather than passed in: a limit's fixed name,
 * and a pixel count set against its maximum.
 */
#include "commands/image/core/image_error.h"

#include <cstdio>

namespace commands {

namespace {

std::string megapixels(std::int64_t count) {
  char text[64];
  // One decimal, rounded: 120000000 gives "120.0 MP". The longest 64-bit count fits the buffer
  // easily.
  std::snprintf(text, sizeof text, "%.1f MP", static_cast<double>(count) / 1000000.0);
  return text;
}

}  // namespace

std::string_view limitName(Limit limit) {
  switch (limit) {
    case Limit::inputBytes: return "input_bytes";
    case Limit::outputBytes: return "output_bytes";
    case Limit::canonicalPixels: return "canonical_pixels";
    case Limit::memory: return "memory";
    case Limit::iccBytes: return "icc_bytes";
  }
  return "";
}

ImageHelperError ImageHelperError::limit(Limit limit) {
  ImageHelperError error(Case::limit, std::string(limitName(limit)));
  // The constructor leaves limit_ at inputBytes, so the real limit has to be stored here for
  // limitKind to report it.
  error.limit_ = limit;
  return error;
}

ImageHelperError ImageHelperError::pixels(std::int64_t count, std::int64_t maximum) {
  return ImageHelperError(Case::pixels,
                          "Too large to convert: " + megapixels(count) + "; the limit is " + megapixels(maximum) + ".");
}

}  // namespace commands
