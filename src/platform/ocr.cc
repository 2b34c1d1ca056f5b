/*
 * Forwards text recognition and TIFF reading to the OCR module through its table of C functions.
 * Both entry points get that table from ocrTable(), which loads it on first use, and they report
 * failure when there is none. Results are copied into our own memory before the module's release
 * functions take them back, while an open TIFF stays the module's object until its ModuleTiff
 * closes it.
 */
#include "platform/ocr.h"

#include <cstdlib>

#include "platform/module.h"
#include "platform/ocr_module.h"

namespace platform {
namespace {

const KorvaneOcrTable* ocrTable() {
  // Initialised once per process: a failed load is kept as null too, so later calls do not try
  // again.
  static const KorvaneOcrTable* table = [] {
    // libgomp reads its settings once, when Tesseract pulls it in: on two shared cores
    // one thread per page is several times faster than a team of them.
    setenv("OMP_THREAD_LIMIT", "1", 1);
    auto* loaded = loadModule<KorvaneOcrTable>(KORVANE_OCR_MODULE_FILE);
    return loaded && loaded->version == KORVANE_OCR_TABLE_VERSION ? loaded : nullptr;
  }();
  return table;
}

class ModuleTiff final : public TiffImage {
 public:
  // Takes over tiff, and asks for the count and size once so that the getters never call the
  // module.
  ModuleTiff(const KorvaneOcrTable* table, KorvaneTiff* tiff) : table_(table), tiff_(tiff) {
    frameCount_ = table_->tiffFrameCount(tiff_);
    table_->tiffFrameSize(tiff_, &width_, &height_);
  }
  ~ModuleTiff() override { table_->closeTiff(tiff_); }
  // A copy would close the same tiff_ twice.
  ModuleTiff(const ModuleTiff&) = delete;
  ModuleTiff& operator=(const ModuleTiff&) = delete;

  std::int64_t frameCount() const override { return frameCount_; }
  std::int64_t width() const override { return width_; }
  std::int64_t height() const override { return height_; }

  std::optional<TiffFrame> decode(std::int64_t maxPixels) const override {
    KorvaneOcrPixels pixels{};
    if (table_->tiffDecode(tiff_, maxPixels, &pixels) != KORVANE_OCR_OK) return std::nullopt;
    TiffFrame frame;
    frame.width = pixels.width;
    frame.height = pixels.height;
    frame.components = pixels.components;
    // Rows are packed, so 100 x 50 pixels of 3 components make 15000 bytes.
    const auto bytes = static_cast<std::size_t>(pixels.width * pixels.height * pixels.components);
    frame.samples.assign(pixels.samples, pixels.samples + bytes);
    table_->releasePixels(&pixels);
    return frame;
  }

 private:
  const KorvaneOcrTable* table_;
  KorvaneTiff* tiff_;
  std::int64_t frameCount_ = 0;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
};

}  // namespace

std::optional<std::string> recognizeText(const PixelView& pixels, int sourceDpi) {
  const KorvaneOcrTable* table = ocrTable();
  if (!table) return std::nullopt;
  KorvaneOcrPixels view{pixels.width, pixels.height, pixels.components, const_cast<std::uint8_t*>(pixels.samples)};
  char* text = nullptr;
  std::size_t length = 0;
  if (table->recognize(&view, sourceDpi, &text, &length) != KORVANE_OCR_OK) return std::nullopt;
  // length bounds the text, not a terminator; null text with an OK status means an empty result,
  // not a failure.
  std::string out = text ? std::string(text, length) : std::string();
  if (text) table->releaseText(text);
  return out;
}

// The number after the byte order mark is stored in that order: 42 (classic) reads 2A 00 after II
// and 00 2A after MM.
bool looksLikeTiff(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  const bool little = bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0;
  const bool big = bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
  return little || big;
}

std::unique_ptr<TiffImage> TiffImage::open(std::span<const std::uint8_t> bytes) {
  const KorvaneOcrTable* table = ocrTable();
  if (!table) return nullptr;
  KorvaneTiff* tiff = table->openTiff(bytes.data(), bytes.size());
  if (!tiff) return nullptr;
  return std::make_unique<ModuleTiff>(table, tiff);
}

}  // namespace platform
