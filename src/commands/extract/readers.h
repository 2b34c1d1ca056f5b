// The two readers of "extract", over a file whose attributes have passed the checks.
#pragma once
#include <cstdint>

#include "base/json.h"
#include "commands/extract/facilities.h"
#include "commands/extract/file.h"
#include "commands/extract/reply.h"

namespace commands {

struct ExtractLimits {
  std::int64_t maxPages;
  std::int64_t maxChars;
  std::int64_t maxPixels;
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
