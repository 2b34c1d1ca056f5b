// Text recognition (Tesseract's LSTM engine, English, no dictionary correction) and
// TIFF reading, through the korvane-ocr module, loaded the first time either is needed.
//
// The recognizer is created once per process and kept for later pages. Nothing here
// prints or ends the process; a missing module makes every call report failure.
// Main thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/image_source.h"

namespace platform {

// 8-bit samples owned by someone else, rows packed.
struct PixelView {
  const std::uint8_t* samples = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  int components = 0;  // 1 (gray) or 3 (RGB)
};

// The recognized lines in reading order, joined by single line feeds ("" when nothing
// was found). Nothing when the recognizer is absent or reports an error. sourceDpi is
// the resolution the pixels were drawn at, 0 when unknown (the engine estimates it).
std::optional<std::string> recognizeText(const PixelView& pixels, int sourceDpi = 0);

// Whether bytes start like a TIFF (either byte order, classic or BigTIFF).
bool looksLikeTiff(std::span<const std::uint8_t> bytes);

// Frame 0 of a TIFF: 3 components (RGB), transparency laid over white.
using TiffFrame = DecodedImage;

// A TIFF file's directories, read from its tags; frame 0 decoded on request.
class TiffImage {
 public:
  // Over bytes the caller keeps alive. Nothing when the module is absent or the bytes
  // are not a readable TIFF.
  static std::unique_ptr<TiffImage> open(std::span<const std::uint8_t> bytes);
  virtual ~TiffImage() = default;

  virtual std::int64_t frameCount() const = 0;
  // Frame 0's dimensions from its tags (0 when missing).
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
  // Frame 0 in its stored orientation when width * height <= maxPixels. Nothing when
  // it cannot be decoded.
  virtual std::optional<TiffFrame> decode(std::int64_t maxPixels) const = 0;
};

}  // namespace platform
