#include "platform/text/pdf.h"

#include <cmath>
#include <cstring>

#include "platform/module.h"
#include "platform/module_copy.h"
#include "platform/system.h"
#include "platform/text/pdf/pdf_module.h"

namespace platform {
namespace {

const KorvanePdfTable* pdfTable() {
  // Loaded on the first PDF only; a missing or mismatched module is no PDF reader.
  static const KorvanePdfTable* table =
      loadModuleTable<KorvanePdfTable>(KORVANE_PDF_MODULE_FILE, KORVANE_PDF_TABLE_VERSION);
  return table;
}

}  // namespace

void checkPdfModuleFiles() { installedModule(KORVANE_PDF_MODULE_FILE); }

namespace {

class ModuleDocument final : public PdfDocument {
 public:
  ModuleDocument(const KorvanePdfTable* table, KorvanePdfDocument* document, const KorvanePdfFacts& facts)
      : table_(table), document_(document), facts_(facts) {}
  ~ModuleDocument() override { table_->close(document_); }
  ModuleDocument(const ModuleDocument&) = delete;
  ModuleDocument& operator=(const ModuleDocument&) = delete;

  bool isEncrypted() const override { return facts_.encrypted != 0; }
  bool isLocked() const override { return facts_.locked != 0; }
  std::int64_t pageCount() const override { return facts_.pageCount; }

  std::optional<std::string> pageText(std::int64_t index) const override {
    if (!textIndexFits(index)) return std::nullopt;
    char* text = nullptr;
    std::size_t length = 0;
    if (table_->pageText(document_, index, &text, &length) != KORVANE_PDF_OK) return std::nullopt;
    return copyThenRelease([&] { return text ? std::string(text, length) : std::string(); },
                           [&] {
                             if (text) table_->releaseText(text);
                           });
  }

  std::optional<PdfPageSize> mediaBox(std::int64_t index) const override {
    PdfPageSize size;
    if (table_->mediaBox(document_, index, &size.width, &size.height) != KORVANE_PDF_OK) return std::nullopt;
    return size;
  }

  std::optional<PdfBitmap> render(std::int64_t index, std::int64_t width, std::int64_t height) const override {
    // Poppler's bitmap, the module's copy, ours and the recognizer's take about 16 bytes
    // a pixel; a page that cannot fit is not drawn (poppler ends the process when it
    // runs out of memory).
    constexpr double bytesPerPixel = 16;
    if (static_cast<double>(width) * static_cast<double>(height) * bytesPerPixel > static_cast<double>(memoryHeadroom()))
      return std::nullopt;
    KorvanePdfBitmap bitmap{};
    if (table_->render(document_, index, width, height, &bitmap) != KORVANE_PDF_OK) return std::nullopt;
    return copyThenRelease([&] { return copiedImage(bitmap.width, bitmap.height, bitmap.components, bitmap.samples); },
                           [&] { table_->releaseBitmap(&bitmap); });
  }

 private:
  // poppler files a page's words by position: per writing direction (two run across
  // the page, two down it) a pointer for every 4 points between the outermost words,
  // and twice that while the index grows. Two words at the far ends of a page a
  // billion points tall take 2 GB; a page whose index could outgrow the memory left
  // is not read. The page's text lies within its media box.
  bool textIndexFits(std::int64_t index) const {
    constexpr double bytesPerPoint = 2 * 2 * 8.0 / 4;
    PdfPageSize box;
    if (table_->mediaBox(document_, index, &box.width, &box.height) != KORVANE_PDF_OK) return true;
    const double bytes = bytesPerPoint * (std::fabs(box.width) + std::fabs(box.height));
    return !(bytes > static_cast<double>(memoryHeadroom()));
  }

  const KorvanePdfTable* table_;
  KorvanePdfDocument* document_;
  KorvanePdfFacts facts_;
};

}  // namespace

std::unique_ptr<PdfDocument> PdfDocument::open(int fd) {
  const KorvanePdfTable* table = pdfTable();
  if (!table) return nullptr;
  KorvanePdfFacts facts{};
  KorvanePdfDocument* document = table->open(fd, &facts);
  if (!document) return nullptr;
  return std::make_unique<ModuleDocument>(table, document, facts);
}

}  // namespace platform
