// Text recognition (Tesseract's LSTM engine, English, no dictionary correction) through
// the korvane-ocr module, loaded the first time it is needed.
//
// The recognizer is created once per process and kept for later pages. Nothing here
// prints or ends the process; a missing module makes every call report failure.
// Main thread only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// 8-bit samples owned by someone else, rows packed.
struct PixelView {
  const std::uint8_t* samples = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  int components = 0;  // 1 (gray) or 3 (RGB)
};

// Checks the module's files as the first recognition will (module.h's installedModule),
// without loading it: called before confinement, the check can take the verdict an
// earlier run remembered.
void checkOcrModuleFiles();

// The recognized lines in reading order, joined by single line feeds ("" when nothing
// was found). Nothing when the recognizer is absent or reports an error. sourceDpi is
// the resolution the pixels were drawn at, 0 when unknown (the engine estimates it).
std::optional<std::string> recognizeText(const PixelView& pixels, int sourceDpi = 0);

}  // namespace platform
