/*
 * Forwards each extraction facility to the platform's PDF, image and recognition functions through
 * one stateless object that callers share by reference.
 */
#include "commands/extract/facilities.h"

namespace commands {

namespace {

class PlatformFacilities final : public ExtractFacilities {
 public:
  std::unique_ptr<platform::PdfDocument> openPdf(int fd) const override { return platform::PdfDocument::open(fd); }
  std::unique_ptr<platform::ImageSource> openImage(std::span<const std::uint8_t> bytes) const override {
    return platform::ImageSource::openBytes(bytes);
  }
  void checkReaderFiles(bool pdf) const override {
    if (pdf)
      platform::checkPdfModuleFiles();
    else
      platform::checkOcrModuleFiles();
  }
  std::optional<std::string> recognizeText(const platform::PixelView& pixels, int sourceDpi) const override {
    return platform::recognizeText(pixels, sourceDpi);
  }
};

}  // namespace

const ExtractFacilities& platformFacilities() {
  // Built on the first call, which C++ makes thread-safe, and kept until program exit, so the
  // returned reference can serve as a default argument.
  static const PlatformFacilities facilities;
  return facilities;
}

}  // namespace commands
