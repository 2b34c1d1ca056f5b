// The C table that the OCR module (korvane-ocr.so, over Tesseract and Leptonica)
// exports through korvane_module_entry. Only C types cross: the module brings its own
// C++ runtime. platform/text/ocr.h is its caller.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_OCR_TABLE_VERSION 3
#define KORVANE_OCR_MODULE_FILE "korvane-ocr.so"

// 8-bit samples, rows packed.
typedef struct KorvaneOcrPixels {
  int64_t width;
  int64_t height;
  int32_t components;      // 1 (gray) or 3 (RGB)
  const uint8_t* samples;  // owned by the caller
} KorvaneOcrPixels;

enum KorvaneOcrStatus {
  KORVANE_OCR_OK = 0,
  KORVANE_OCR_FAILED = 1,  // the recognizer reported an error
};

typedef struct KorvaneOcrTable {
  int32_t version;  // KORVANE_OCR_TABLE_VERSION
  // Recognizes the text of the pixels. sourceDpi is the resolution the pixels were
  // drawn at, or 0 when unknown. On success *text holds the lines joined by line feeds
  // (null for no text); the caller releases it.
  int (*recognize)(const KorvaneOcrPixels* pixels, int32_t sourceDpi, char** text, size_t* length);
  void (*releaseText)(char* text);
} KorvaneOcrTable;

#ifdef __cplusplus
}
#endif
