// The C table that the PDF module (korvane-pdf.so, over poppler) exports through
// korvane_module_entry. Only C types cross: the module brings its own C++ runtime.
// platform/text/pdf.h is the only caller.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_PDF_TABLE_VERSION 1
#define KORVANE_PDF_MODULE_FILE "korvane-pdf.so"

typedef struct KorvanePdfDocument KorvanePdfDocument;

// Facts read once when the document is opened.
typedef struct KorvanePdfFacts {
  int32_t encrypted;  // the file carries an encryption dictionary
  int32_t locked;     // it cannot be read without a password
  int64_t pageCount;  // also for a locked document, read from its page tree; 0 when unknown
} KorvanePdfFacts;

// A page drawn into 8-bit samples, rows packed.
typedef struct KorvanePdfBitmap {
  int64_t width;
  int64_t height;
  int32_t components;  // 1 (gray)
  uint8_t* samples;    // width * height * components bytes, owned by the module
} KorvanePdfBitmap;

enum KorvanePdfStatus {
  KORVANE_PDF_OK = 0,
  KORVANE_PDF_NO_PAGE = 1,   // the page cannot be fetched
  KORVANE_PDF_FAILED = 2,    // the page was fetched but the operation failed
};

typedef struct KorvanePdfTable {
  int32_t version;  // KORVANE_PDF_TABLE_VERSION
  // Opens the regular file behind fd, which stays the caller's. Null when it is not a
  // PDF that can be parsed (a locked one can: see facts).
  KorvanePdfDocument* (*open)(int fd, KorvanePdfFacts* facts);
  void (*close)(KorvanePdfDocument* document);
  // The text layer of page index as UTF-8 (*text null and *length 0 when it has none);
  // on success the caller releases *text with releaseText.
  int (*pageText)(KorvanePdfDocument* document, int64_t index, char** text, size_t* length);
  void (*releaseText)(char* text);
  // The media box of page index in points.
  int (*mediaBox)(KorvanePdfDocument* document, int64_t index, double* width, double* height);
  // Draws page index into a width x height gray bitmap; on success the caller
  // releases the bitmap with releaseBitmap.
  int (*render)(KorvanePdfDocument* document, int64_t index, int64_t width, int64_t height,
                KorvanePdfBitmap* bitmap);
  void (*releaseBitmap)(KorvanePdfBitmap* bitmap);
} KorvanePdfTable;

#ifdef __cplusplus
}
#endif
