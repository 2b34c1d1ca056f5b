#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "base/utf8.h"
#include "commands/extract/readers.h"
#include "platform/supervised.h"

namespace commands {

using base::characterCount;
using base::trimmed;
using base::validUtf8;

namespace {

// A page without a text layer is drawn at 144 dpi: twice its size in points.
constexpr double renderScale = 2;
constexpr int renderDpi = 144;

// Pixel count of a render size, or nothing when it is no finite 64-bit number.
std::optional<std::int64_t> pixelCount(double width, double height) {
  const double count = width * height;
  if (!std::isfinite(count) || count >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(count);
}

}  // namespace

Json extractPdf(const platform::PdfDocument& document, const ExtractLimits& limits,
                const ExtractFacilities& facilities, StartMark began) {
  const std::int64_t pages = document.pageCount();
  if (document.isEncrypted() && document.isLocked()) return none("encrypted", std::nullopt, pages, began);
  if (pages == 0) return none("empty", std::nullopt, 0, began);
  if (pages > limits.maxPages) return none(std::nullopt, "pages", pages, began);
  // A page that crashes the reader or overruns its time is unreadable, among these pages.
  platform::noteToSupervisor(pages);

  std::string accumulated;
  // Every page adds its text and a line feed, which always stands alone as a
  // character, so the running count is the sum over pages.
  std::int64_t characters = 0;
  std::int64_t embeddedPages = 0;
  std::int64_t recognizedPages = 0;
  auto append = [&](const std::string& text) {
    accumulated += text;
    accumulated += '\n';
    characters += characterCount(text) + 1;
    return characters <= limits.maxChars;
  };

  for (std::int64_t index = 0; index < pages; ++index) {
    auto layer = [&] {
      const platform::TimeBudget budget(limits.pageSeconds);
      return document.pageText(index);
    }();
    if (!layer) return none("unreadable", std::nullopt, pages, began);
    std::string valid = validUtf8(*layer);
    // A U+0000 in a text layer stands for no character (the zero byte of valid UTF-8
    // is only ever U+0000): it is dropped, and the text around it kept.
    std::erase(valid, '\0');
    std::string text = trimmed(valid);
    if (!text.empty()) {
      ++embeddedPages;
      if (!append(text)) return none(std::nullopt, "chars", pages, began);
      continue;
    }

    auto box = document.mediaBox(index);
    if (!box || !(box->width > 0) || !(box->height > 0)) return none("unreadable", std::nullopt, pages, began);
    const double renderWidth = box->width * renderScale;
    const double renderHeight = box->height * renderScale;
    // A size beyond any count is over every limit; the test comes before any drawing.
    auto count = pixelCount(renderWidth, renderHeight);
    if (!count || *count > limits.maxPixels) return none(std::nullopt, "pixels", pages, began);

    // A page that cannot be drawn or recognized, for want of memory too, is unreadable.
    std::optional<std::string> recognized;
    try {
      auto bitmap = [&] {
        const platform::TimeBudget budget(limits.pageSeconds);
        return document.render(index, std::max<std::int64_t>(1, std::llround(renderWidth)),
                               std::max<std::int64_t>(1, std::llround(renderHeight)));
      }();
      if (bitmap)
        recognized = facilities.recognizeText({bitmap->samples.data(), bitmap->width, bitmap->height, bitmap->components},
                                              renderDpi);
    } catch (const std::bad_alloc&) {
    }
    if (!recognized) return none("unreadable", std::nullopt, pages, began);
    text = trimmed(validUtf8(*recognized));
    if (text.empty()) return none("unreadable_page", std::nullopt, pages, began);
    ++recognizedPages;
    if (!append(text)) return none(std::nullopt, "chars", pages, began);
  }

  std::string text = trimmed(accumulated);
  if (text.empty()) return none("no_text", std::nullopt, pages, began);
  if (recognizedPages == 0) return textReply("embedded", "pdfkit", std::move(text), pages, embeddedPages, began);
  if (embeddedPages == 0) return textReply("ocr", "vision", std::move(text), pages, recognizedPages, began);
  return textReply("mixed", "pdfkit+vision", std::move(text), pages, embeddedPages + recognizedPages, began);
}

}  // namespace commands
