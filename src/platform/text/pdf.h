// PDF documents: text layers, page boxes and page drawing, through the korvane-pdf
// module (poppler), loaded the first time a document is opened.
//
// Every file is untrusted: a document that cannot be parsed is absent, a page that
// cannot be fetched or drawn is absent; nothing here prints, hangs on a special file
// or ends the process. A document is used by one thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pixels.h"

namespace platform {

// Samples of a drawn page, 8 bits each, rows packed.
// A rendered page: 1 component (gray).
using PdfBitmap = DecodedImage;

struct PdfPageSize {
  double width = 0;   // points
  double height = 0;
};

// Checks the module's files as the first document will (module.h's installedModule),
// without loading it: called before confinement, the check can take the verdict an
// earlier run remembered, which the sandbox then keeps out of reach.
void checkPdfModuleFiles();

class PdfDocument {
 public:
  // Opens the regular file behind fd; fd stays the caller's and must stay open while
  // the document lives. Nothing when the module is absent or the file is not a PDF.
  static std::unique_ptr<PdfDocument> open(int fd);

  virtual ~PdfDocument() = default;

  virtual bool isEncrypted() const = 0;
  // Encrypted with a password that we do not have: no page can be read.
  virtual bool isLocked() const = 0;
  // Also known for a locked document when its page tree can be read; 0 otherwise.
  virtual std::int64_t pageCount() const = 0;

  // The text layer of the zero-based page, UTF-8 as the document gives it, U+0000
  // included (may be "" when the page has none). Nothing when the page cannot be
  // fetched, or when its size alone lets reading its text take more memory than is
  // left (checked before reading).
  virtual std::optional<std::string> pageText(std::int64_t index) const = 0;
  // The page's media box. Nothing when the page cannot be fetched.
  virtual std::optional<PdfPageSize> mediaBox(std::int64_t index) const = 0;
  // The page drawn into exactly width x height gray samples. Nothing on failure.
  virtual std::optional<PdfBitmap> render(std::int64_t index, std::int64_t width,
                                          std::int64_t height) const = 0;
};

}  // namespace platform
