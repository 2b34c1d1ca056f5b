// The one failure type of the image commands and its reply codes.
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

class ImageHelperError : public std::exception {
 public:
  enum class Case { request, unsupported, limit, pixels, unreadable, output };

  static ImageHelperError request(std::string message) { return {Case::request, std::move(message)}; }
  static ImageHelperError unsupported(std::string message) { return {Case::unsupported, std::move(message)}; }
  // name: "input_bytes", "output_bytes", "canonical_pixels", "memory" or "icc_bytes".
  static ImageHelperError limit(std::string name) { return {Case::limit, std::move(name)}; }
  static ImageHelperError pixels(std::int64_t count, std::int64_t maximum);
  static ImageHelperError unreadable(std::string message) { return {Case::unreadable, std::move(message)}; }
  static ImageHelperError output(std::string message) { return {Case::output, std::move(message)}; }

  Case kind() const { return kind_; }
  // The text of the payload (the limit's name for `limit`); empty for `pixels`.
  const std::string& payload() const { return payload_; }
  // The reply "message": the payload, or "Too large to convert: 120.0 MP; the limit is 100.0 MP.".
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ImageHelperError(Case kind, std::string payload) : kind_(kind), payload_(std::move(payload)), message_(payload_) {}
  Case kind_;
  std::string payload_;
  std::string message_;
};

// The reply code of error under an image command word.
std::string protocolErrorCode(const ImageHelperError& error, std::string_view command);

// Code and message of a failure that is not an ImageHelperError.
std::string foreignErrorCode(std::string_view command);
inline constexpr const char* foreignErrorMessage = "unexpected image helper failure";
