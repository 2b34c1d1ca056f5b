// The one failure type of the image commands. Every stage throws it; the protocol layer
// turns it into a reply code (protocol/error_codes.h).
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace commands {

// The limits an image operation can run into; the reply message is the limit's name.
enum class Limit { inputBytes, outputBytes, canonicalPixels, memory, iccBytes };

// "input_bytes", "output_bytes", "canonical_pixels", "memory", "icc_bytes".
std::string_view limitName(Limit limit);

// The message of an `unreadable` failure whose decoder found truncated or corrupt data:
// a conversion never stands in invented pixels for the missing ones.
inline constexpr const char* damagedImageMessage =
    "the image data is damaged: the decoder found truncated or corrupt data";

class ImageHelperError : public std::exception {
 public:
  enum class Case { request, unsupported, limit, pixels, unreadable, output };

  static ImageHelperError request(std::string message) { return {Case::request, std::move(message)}; }
  static ImageHelperError unsupported(std::string message) { return {Case::unsupported, std::move(message)}; }
  static ImageHelperError limit(Limit limit);
  static ImageHelperError pixels(std::int64_t count, std::int64_t maximum);
  static ImageHelperError unreadable(std::string message) { return {Case::unreadable, std::move(message)}; }
  static ImageHelperError output(std::string message) { return {Case::output, std::move(message)}; }

  Case kind() const { return kind_; }
  // The limit run into; meaningful for the `limit` case only.
  Limit limitKind() const { return limit_; }
  // The reply "message": the text given, the limit's name, or for `pixels`
  // "Too large to convert: 120.0 MP; the limit is 100.0 MP.".
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ImageHelperError(Case kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Case kind_;
  Limit limit_ = Limit::inputBytes;
  std::string message_;
};

}  // namespace commands
