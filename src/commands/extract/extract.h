// The "extract" command: the text of one PDF or image file.
//
// Every outcome but a request without a path is an "ok" reply of nine keys
// (commands/extract/reply.h). Runs on the main thread.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "commands/extract/facilities.h"
#include "platform/supervised.h"

namespace commands {

// A request without a path: the frame answers it with the usage failure and status 1.
struct ExtractUsageFailure {
  std::string message;
};

// The nine-key extract reply, or the usage failure of a request without a path.
std::variant<Json, ExtractUsageFailure> extractReply(const Json& request,
                                                     const ExtractFacilities& facilities = platformFacilities());

// What extract answers from the request and the path's entry alone, before a byte of the
// file is read and unconfined: a request without a path, a path that names no regular
// file or one past max_bytes, an extension neither reader takes. Nothing when a reader
// must read the file: that is extractReply's, confined.
std::optional<std::variant<Json, ExtractUsageFailure>> extractReplyUnread(const Json& request);

// The reply when the child process that read the file ended without its own (a reader
// crashed, or a page overran its time): unreadable, with the page count it had noted.
Json extractLostReply(const platform::SupervisedEnd& end);

inline constexpr std::int64_t defaultMaxBytes = 33554432;
inline constexpr std::int64_t defaultMaxPages = 8;
inline constexpr std::int64_t defaultMaxChars = 6000;
inline constexpr std::int64_t defaultMaxPixels = 40000000;

// Lower-case extensions of the two readers.
inline constexpr std::array<std::string_view, 1> pdfExtensions = {"pdf"};
inline constexpr std::array<std::string_view, 7> imageExtensions = {"png", "jpg", "jpeg", "heic", "heif", "tiff", "tif"};

}  // namespace commands
