// The "extract" command: the text of one PDF or image file.
//
// Every outcome but a request without a path is an "ok" reply of nine keys; when no
// text comes back, "reason" (the file is unsuitable) or "limit" (a caller's limit
// stopped it) says why. Runs on the main thread.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "extract/file.h"
#include "frame/json.h"

// The nine-key extract reply. Calls fail() itself when the request has no path.
Json extractReply(const Json& request);

inline constexpr std::int64_t defaultMaxBytes = 33554432;
inline constexpr std::int64_t defaultMaxPages = 8;
inline constexpr std::int64_t defaultMaxChars = 6000;
inline constexpr std::int64_t defaultMaxPixels = 40000000;

// Lower-case extensions of the two readers.
inline constexpr std::array<std::string_view, 1> pdfExtensions = {"pdf"};
inline constexpr std::array<std::string_view, 7> imageExtensions = {"png", "jpg", "jpeg", "heic", "heif", "tiff", "tif"};

// The moment extraction started; every reply reports the seconds since.
using StartMark = std::chrono::steady_clock::time_point;

// The reply with "source" "none", no text, and exactly one of reason and limit.
Json none(std::optional<std::string_view> reason, std::optional<std::string_view> limit, std::int64_t pages,
          StartMark began);

// The reply with text; engine and source as the reader labels them.
Json textReply(std::string_view source, std::string_view engine, std::string text, std::int64_t pages,
               std::int64_t pagesRead, StartMark began);

// The PDF reader: embedded text layers, pages without one rendered and recognized.
Json extractPdf(const FileAddress& address, std::int64_t maxPages, std::int64_t maxChars, std::int64_t maxPixels,
                StartMark began);

// The image reader: one frame, recognized.
Json extractImage(const FileAddress& address, std::int64_t maxChars, std::int64_t maxPixels, StartMark began);

// The lower-cased part after the last full stop of the path's last component; "" when
// that component has no full stop.
std::string pathExtension(std::string_view path);
