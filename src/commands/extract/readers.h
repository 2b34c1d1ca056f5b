// The two readers of "extract", over a file whose attributes have passed the checks.
#pragma once
#include <cstdint>

#include "base/json.h"
#include "commands/extract/facilities.h"
#include "commands/extract/file.h"
#include "commands/extract/reply.h"

namespace commands {

// The most wall time a PDF page's text, or its drawing, may take: far beyond any real
// page, so only a runaway counts as a page that cannot be read.
inline constexpr double pageSeconds = 60;

struct ExtractLimits {
  std::int64_t maxPages;
  std::int64_t maxChars;
  std::int64_t maxPixels;
  double pageSeconds = commands::pageSeconds;
};

// All pages or none. Each page gives its embedded text layer when it has one; a page
// without one is drawn at twice its size in points and recognized.
Json extractPdf(const platform::PdfDocument& document, const ExtractLimits& limits,
                const ExtractFacilities& facilities, StartMark began);

// One frame, its size known from the header before anything is decoded, recognized as
// stored (the orientation is not applied).
Json extractImage(std::span<const std::uint8_t> bytes, const ExtractLimits& limits,
                  const ExtractFacilities& facilities, StartMark began);

}  // namespace commands
