// The "extract" command: the text of one PDF or image file.
//
// Every outcome but a request without a path is an "ok" reply of nine keys
// (extract/reply.h). Runs on the main thread.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "extract/facilities.h"

// The nine-key extract reply. Calls fail() itself when the request has no path.
Json extractReply(const Json& request, const ExtractFacilities& facilities = platformFacilities());

inline constexpr std::int64_t defaultMaxBytes = 33554432;
inline constexpr std::int64_t defaultMaxPages = 8;
inline constexpr std::int64_t defaultMaxChars = 6000;
inline constexpr std::int64_t defaultMaxPixels = 40000000;

// Lower-case extensions of the two readers.
inline constexpr std::array<std::string_view, 1> pdfExtensions = {"pdf"};
inline constexpr std::array<std::string_view, 7> imageExtensions = {"png", "jpg", "jpeg", "heic", "heif", "tiff", "tif"};
