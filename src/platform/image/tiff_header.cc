// TIFF headers and pixels through the OCR module's libtiff, which reads from memory.
#include <algorithm>

#include "platform/image/container_header.h"
#include "platform/image/image_source.h"
#include "platform/text/ocr.h"
#include "platform/text/ocr/ocr_module.h"

namespace platform {

namespace {

// The module's TIFF over the reader's bytes, closed on every path out.
class ModuleTiff {
 public:
  explicit ModuleTiff(const ByteReader& reader) {
    auto bytes = reader.contiguous();
    if (!bytes || !(table_ = ocrModule())) return;
    tiff_ = table_->openTiff(bytes->data(), bytes->size());
  }
  ~ModuleTiff() {
    if (tiff_) table_->closeTiff(tiff_);
  }
  ModuleTiff(const ModuleTiff&) = delete;
  ModuleTiff& operator=(const ModuleTiff&) = delete;

  const KorvaneOcrTable* table() const { return tiff_ ? table_ : nullptr; }
  KorvaneTiff* get() const { return tiff_; }

 private:
  const KorvaneOcrTable* table_ = nullptr;
  KorvaneTiff* tiff_ = nullptr;
};

}  // namespace

ContainerHeader readTiffHeader(const ByteReader& reader) {
  ContainerHeader header;
  if (!reader.contiguous()) {
    header.container = Container::tiff;
    header.count = 1;
    return header;
  }
  ModuleTiff tiff(reader);
  const KorvaneOcrTable* table = tiff.table();
  if (!table) return header;  // no TIFF reader, or not a TIFF it can read: nothing claims the data
  header.container = Container::tiff;
  const std::int64_t frames = table->tiffFrameCount(tiff.get());
  header.count = frames > 0 ? static_cast<std::size_t>(frames) : 0;
  std::int64_t width = 0, height = 0;
  table->tiffFrameSize(tiff.get(), &width, &height);
  header.properties = Json::object();
  if (width > 0) header.properties[property::pixelWidth] = width;
  if (height > 0) header.properties[property::pixelHeight] = height;
  return header;
}

std::optional<DecodedImage> decodeTiff(const ByteReader& reader, std::int64_t maxPixels) {
  ModuleTiff tiff(reader);
  const KorvaneOcrTable* table = tiff.table();
  if (!table) return std::nullopt;
  KorvaneOcrPixels pixels{};
  if (table->tiffDecode(tiff.get(), std::min(maxPixels, picturePixelsThatFit()), &pixels) != KORVANE_OCR_OK)
    return std::nullopt;
  DecodedImage frame = copiedImage(pixels.width, pixels.height, pixels.components, pixels.samples);
  table->releasePixels(&pixels);
  compositeOverWhite(frame, AlphaForm::premultiplied);
  return frame;
}

}  // namespace platform
