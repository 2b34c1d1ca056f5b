// What extract reads files with: the PDF, image and recognition facilities. They are
// passed in, so tests can check the page logic with fakes in place of the modules.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/image/image_source.h"
#include "platform/text/ocr.h"
#include "platform/text/pdf.h"

namespace commands {

class ExtractFacilities {
 public:
  virtual ~ExtractFacilities() = default;
  // The document in the regular file behind fd; nothing when it is no PDF it can read.
  virtual std::unique_ptr<platform::PdfDocument> openPdf(int fd) const = 0;
  // A source over bytes the caller keeps alive.
  virtual std::unique_ptr<platform::ImageSource> openImage(std::span<const std::uint8_t> bytes) const = 0;
  // Checks the files of the modules that read a PDF (or an image) as their first use
  // will: before confinement, an earlier run's verdict on them can be read.
  virtual void checkReaderFiles(bool /*pdf*/) const {}
  // As platform::recognizeText.
  virtual std::optional<std::string> recognizeText(const platform::PixelView& pixels, int sourceDpi) const = 0;
};

// The platform's own: the modules, each loaded the first time it is needed.
const ExtractFacilities& platformFacilities();

}  // namespace commands
