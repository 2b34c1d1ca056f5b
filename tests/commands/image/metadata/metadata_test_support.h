// What the tests of the JPEG segment and PNG chunk codecs share: the failure a call
// throws, byte building, and shell commands that check the files written.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "commands/image/core/image_error.h"
#include "commands/image/metadata/jpeg_segments.h"
#include "image_fixtures.h"
#include "platform/image/container.h"

namespace metadata_test {

using namespace commands;

using Case = ImageHelperError::Case;

struct Failure {
  Case kind;
  std::string message;
  bool operator==(const Failure&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << "case " << static_cast<int>(failure.kind) << " \"" << failure.message << "\"";
}

// The ImageHelperError that call throws, or nothing when it returns.
template <class Call>
std::optional<Failure> failureOf(Call&& call) {
  try {
    (void)call();
  } catch (const ImageHelperError& error) {
    return Failure{error.kind(), error.message()};
  }
  return std::nullopt;
}

inline Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A profile whose bytes depend on their position, so a reordered piece shows.
inline Bytes patterned(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return out;
}

inline std::string temporaryPath(const std::string& name) {
  return testing::TempDir() + "codecs_test_" + std::to_string(::getpid()) + "_" + name;
}

// Exit status and standard output of a shell command.
inline std::pair<int, std::string> run(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string output;
  char buffer[4096];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
  return {::pclose(pipe), output};
}

// Small files of the platform encoders, and the PNG signature alone.
inline Bytes plainJpeg(fixtures::JpegOptions options = {}) {
  return fixtures::encodeJpeg(24, 16, fixtures::distinctPixels(24, 16, options.components), options);
}

inline Bytes signature() { return Bytes(std::begin(platform::pngSignature), std::end(platform::pngSignature)); }

inline Bytes plainPng(fixtures::PngOptions options = {}) {
  const int channels = options.colorType == 0 || options.colorType == 3 ? 1
                       : options.colorType == 4                         ? 2
                       : options.colorType == 2                         ? 3
                                                                        : 4;
  return fixtures::encodePng(20, 12, fixtures::distinctPixels(20, 12, channels), options);
}

}  // namespace metadata_test
