#include "platform/text/ocr.h"

#include <cstdlib>

#include "platform/module.h"
#include "platform/text/ocr/ocr_module.h"

namespace platform {

namespace {

// The module's table, loaded once; null when it is absent or of another version.
const KorvaneOcrTable* ocrModule() {
  static const KorvaneOcrTable* table = [] {
    // libgomp reads its settings once, when Tesseract pulls it in: on two shared cores
    // one thread per page is several times faster than a team of them.
    setenv("OMP_THREAD_LIMIT", "1", 1);
    return loadModuleTable<KorvaneOcrTable>(KORVANE_OCR_MODULE_FILE, KORVANE_OCR_TABLE_VERSION);
  }();
  return table;
}

}  // namespace

void checkOcrModuleFiles() { installedModule(KORVANE_OCR_MODULE_FILE); }

std::optional<std::string> recognizeText(const PixelView& pixels, int sourceDpi) {
  const KorvaneOcrTable* table = ocrModule();
  if (!table) return std::nullopt;
  const KorvaneOcrPixels view{pixels.width, pixels.height, pixels.components, pixels.samples};
  char* text = nullptr;
  std::size_t length = 0;
  if (table->recognize(&view, sourceDpi, &text, &length) != KORVANE_OCR_OK) return std::nullopt;
  std::string out = text ? std::string(text, length) : std::string();
  if (text) table->releaseText(text);
  return out;
}

}  // namespace platform
