// korvane-pdf.so: PDF documents over poppler-cpp, behind the C table of pdf_module.h.
// No exception and no message leaves this file: poppler's diagnostics go to a handler
// that drops them, and every entry point catches everything.
#include <sys/stat.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

// poppler's core: the page count of a document that stays locked, and page text.
#include <PDFDoc.h>
#include <TextOutputDev.h>
#include <XRef.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/text/pdf/pdf_module.h"

struct KorvanePdfDocument {
  std::unique_ptr<poppler::document> document;
  std::string path;
  // The same file in poppler's core, opened on the first page text; it goes before the
  // document, which keeps poppler's global settings alive.
  std::unique_ptr<PDFDoc> core;
};

namespace {

void dropMessage(const std::string&, void*) {}

// /proc/self/fd/N reaches the very file that the caller opened and checked, even when
// its name has been taken by another file since.
std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// poppler-cpp cannot count the pages of a locked document; its page tree is not
// encrypted, so the root's /Count is read through the cross-reference table.
int64_t lockedPageCount(const std::string& path) {
  PDFDoc core(std::make_unique<GooString>(path.c_str()));
  XRef* xref = core.getXRef();
  if (!xref) return 0;
  Object catalog = xref->getCatalog();
  if (!catalog.isDict()) return 0;
  Object pages = catalog.dictLookup("Pages");
  if (!pages.isDict()) return 0;
  Object count = pages.dictLookup("Count");
  if (!count.isNum() || !(count.getNum() >= 0)) return 0;
  // As poppler does for readable documents: a tree cannot hold more pages than objects.
  return static_cast<int64_t>(std::min<double>(count.getNum(), xref->getNumObjects()));
}

std::unique_ptr<poppler::page> fetchPage(KorvanePdfDocument* document, int64_t index) {
  if (index < 0 || index >= document->document->pages()) return nullptr;
  return std::unique_ptr<poppler::page>(document->document->create_page(static_cast<int>(index)));
}

KorvanePdfDocument* openDocument(int fd, KorvanePdfFacts* facts) {
  try {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    auto document = std::make_unique<KorvanePdfDocument>();
    document->path = descriptorPath(fd);
    document->document.reset(poppler::document::load_from_file(document->path));
    if (!document->document) return nullptr;
    *facts = KorvanePdfFacts{};
    if (document->document->is_locked()) {
      // A locked document has no catalog in poppler-cpp: pages() must not be asked.
      facts->encrypted = 1;
      facts->locked = 1;
      facts->pageCount = lockedPageCount(document->path);
    } else {
      facts->encrypted = document->document->is_encrypted() ? 1 : 0;
      facts->pageCount = std::max(0, document->document->pages());
    }
    return document.release();
  } catch (...) {
    return nullptr;
  }
}

void closeDocument(KorvanePdfDocument* document) { delete document; }

void appendText(void* stream, const char* text, int length) {
  static_cast<std::string*>(stream)->append(text, static_cast<size_t>(length));
}

// poppler-cpp's page text passes through a C string and ends at the first U+0000 of
// the page, so the text device of its core is run here as poppler-cpp runs it.
int pageText(KorvanePdfDocument* document, int64_t index, char** text, size_t* length) {
  *text = nullptr;
  *length = 0;
  try {
    if (index < 0 || index >= document->document->pages()) return KORVANE_PDF_NO_PAGE;
    if (!document->core) {
      // With the empty passwords poppler-cpp opened the document with.
      document->core = std::make_unique<PDFDoc>(std::make_unique<GooString>(document->path.c_str()), GooString(),
                                                GooString());
    }
    PDFDoc& core = *document->core;
    if (!core.isOk() || index >= core.getNumPages() || !core.getPage(static_cast<int>(index) + 1))
      return KORVANE_PDF_NO_PAGE;
    std::string utf8;
    // Reading order, as a reader copies text; physical layout would pad with blanks.
    TextOutputDev device(appendText, &utf8, false, 0, false, false);
    if (!device.isOk()) return KORVANE_PDF_FAILED;
    core.displayPage(&device, static_cast<int>(index) + 1, 72, 72, 0, false, true, false);
    if (utf8.empty()) return KORVANE_PDF_OK;
    char* copy = static_cast<char*>(std::malloc(utf8.size()));
    if (!copy) return KORVANE_PDF_FAILED;
    std::memcpy(copy, utf8.data(), utf8.size());
    *text = copy;
    *length = utf8.size();
    return KORVANE_PDF_OK;
  } catch (...) {
    return KORVANE_PDF_FAILED;
  }
}

void releaseText(char* text) { std::free(text); }

int mediaBox(KorvanePdfDocument* document, int64_t index, double* width, double* height) {
  try {
    auto page = fetchPage(document, index);
    if (!page) return KORVANE_PDF_NO_PAGE;
    poppler::rectf box = page->page_rect(poppler::media_box);
    *width = box.width();
    *height = box.height();
    return KORVANE_PDF_OK;
  } catch (...) {
    return KORVANE_PDF_FAILED;
  }
}

int render(KorvanePdfDocument* document, int64_t index, int64_t width, int64_t height, KorvanePdfBitmap* bitmap) {
  *bitmap = KorvanePdfBitmap{};
  try {
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return KORVANE_PDF_FAILED;
    auto page = fetchPage(document, index);
    if (!page) return KORVANE_PDF_NO_PAGE;
    poppler::rectf box = page->page_rect(poppler::media_box);
    if (!(box.width() > 0) || !(box.height() > 0)) return KORVANE_PDF_FAILED;
    const double xres = 72.0 * static_cast<double>(width) / box.width();
    const double yres = 72.0 * static_cast<double>(height) / box.height();
    // A page turned a quarter is drawn upright, so its bitmap is turned as well.
    const auto orientation = page->orientation();
    const bool quarter = orientation == poppler::page::landscape || orientation == poppler::page::seascape;
    const int64_t outWidth = quarter ? height : width;
    const int64_t outHeight = quarter ? width : height;

    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    renderer.set_paper_color(0xffffffff);
    poppler::image image = renderer.render_page(page.get(), quarter ? yres : xres, quarter ? xres : yres, 0, 0,
                                                static_cast<int>(outWidth), static_cast<int>(outHeight));
    if (!image.is_valid() || image.format() != poppler::image::format_gray8) return KORVANE_PDF_FAILED;

    const auto bytes = static_cast<size_t>(outWidth) * static_cast<size_t>(outHeight);
    auto* samples = static_cast<uint8_t*>(std::malloc(bytes));
    if (!samples) return KORVANE_PDF_FAILED;
    // The drawn area is the crop box; whatever it leaves of the bitmap stays paper white.
    std::memset(samples, 0xff, bytes);
    const int64_t rows = std::min<int64_t>(outHeight, image.height());
    const int64_t columns = std::min<int64_t>(outWidth, image.width());
    for (int64_t y = 0; y < rows; ++y) {
      std::memcpy(samples + y * outWidth, image.const_data() + y * image.bytes_per_row(), static_cast<size_t>(columns));
    }
    bitmap->width = outWidth;
    bitmap->height = outHeight;
    bitmap->components = 1;
    bitmap->samples = samples;
    return KORVANE_PDF_OK;
  } catch (...) {
    return KORVANE_PDF_FAILED;
  }
}

void releaseBitmap(KorvanePdfBitmap* bitmap) {
  std::free(bitmap->samples);
  *bitmap = KorvanePdfBitmap{};
}

const KorvanePdfTable table = {
    KORVANE_PDF_TABLE_VERSION, openDocument, closeDocument, pageText, releaseText, mediaBox, render, releaseBitmap,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* korvane_module_entry() {
  // poppler writes its diagnostics to standard error unless given a handler.
  poppler::set_debug_error_function(dropMessage, nullptr);
  return &table;
}
