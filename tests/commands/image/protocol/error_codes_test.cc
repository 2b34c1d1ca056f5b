/*
 * Checks how image helper errors turn into the text and the protocol code that a caller sees.
 * Errors are built through the factory functions of ImageHelperError, then read back through
 * message() and mapped by protocolErrorCode together with the command that was running. Errors of
 * other types go through foreignErrorCode, which gets only the command.
 */
#include <gtest/gtest.h>

#include "commands/image/protocol/error_codes.h"

using namespace commands;

namespace {

// Counts are shown in units of 1000000 pixels, rounded to one decimal, so 100000001 over a limit
// of 100000000 reads 100.0 on both sides, and 1050000 reads 1.1.
TEST(ImageErrors, PixelMessage) {
  EXPECT_EQ(ImageHelperError::pixels(120000000, 100000000).message(),
            "Too large to convert: 120.0 MP; the limit is 100.0 MP.");
  EXPECT_EQ(ImageHelperError::pixels(100000001, 100000000).message(),
            "Too large to convert: 100.0 MP; the limit is 100.0 MP.");
  EXPECT_EQ(ImageHelperError::pixels(100010000, 100000000).message(),
            "Too large to convert: 100.0 MP; the limit is 100.0 MP.");
  EXPECT_EQ(ImageHelperError::pixels(1050000, 1000000).message(), "Too large to convert: 1.1 MP; the limit is 1.0 MP.");
}

TEST(ImageErrors, CodesByCommand) {
  struct Case {
    ImageHelperError error;
    const char* convert;
    const char* inspect;
  } cases[] = {
      {ImageHelperError::request("x"), "invalid_request", "invalid_request"},
      {ImageHelperError::unsupported("x"), "unsupported_input", "unsupported_input"},
      {ImageHelperError::pixels(2, 1), "limit_pixels", "limit_pixels"},
      {ImageHelperError::limit(Limit::inputBytes), "limit_input_bytes", "limit_input_bytes"},
      {ImageHelperError::limit(Limit::outputBytes), "limit_output_bytes", "limit_output_bytes"},
      {ImageHelperError::limit(Limit::canonicalPixels), "limit_pixels", "limit_pixels"},
      {ImageHelperError::limit(Limit::memory), "limit_memory", "limit_memory"},
      {ImageHelperError::limit(Limit::iccBytes), "unsupported_input", "unsupported_input"},
      {ImageHelperError::unreadable("x"), "conversion_failed", "inspection_failed"},
      {ImageHelperError::output("x"), "conversion_failed", "inspection_failed"},
  };
  for (const auto& c : cases) {
    // These three commands share one column; inspect differs from them only for unreadable and
    // output errors.
    for (ImageCommand command : {ImageCommand::convert, ImageCommand::probe, ImageCommand::availability})
      EXPECT_EQ(protocolErrorCode(c.error, command), c.convert) << c.error.message();
    EXPECT_EQ(protocolErrorCode(c.error, ImageCommand::inspect), c.inspect) << c.error.message();
  }
  // The message names the exceeded limit even though its code is the general unsupported_input.
  EXPECT_EQ(ImageHelperError::limit(Limit::iccBytes).message(), "icc_bytes");
  EXPECT_EQ(foreignErrorCode(ImageCommand::inspect), "inspection_failed");
  EXPECT_EQ(foreignErrorCode(ImageCommand::probe), "conversion_failed");
}

}  // namespace
