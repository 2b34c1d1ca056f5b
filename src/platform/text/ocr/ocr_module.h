// The C table that the OCR module (korvane-ocr.so, over Tesseract, Leptonica and
// libtiff) exports through korvane_module_entry. Only C types cross: the module brings
// its own C++ runtime. platform/text/ocr.h and the image source's TIFF, GIF, BMP and
// WebP readers (platform/image) are its callers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_OCR_TABLE_VERSION 2
#define KORVANE_OCR_MODULE_FILE "korvane-ocr.so"

typedef struct KorvaneTiff KorvaneTiff;

// 8-bit samples, rows packed. Decoded pictures keep their alpha, last, for the caller
// to lay over white.
typedef struct KorvaneOcrPixels {
  int64_t width;
  int64_t height;
  int32_t components;     // 1 (gray) or 3 (RGB); a decoded picture may also have 2 or 4
  int32_t premultiplied;  // 1 when the colour samples carry their alpha multiplied in
  uint8_t* samples;       // owned by the module when it filled the record
} KorvaneOcrPixels;

enum KorvaneOcrStatus {
  KORVANE_OCR_OK = 0,
  KORVANE_OCR_FAILED = 1,     // the recognizer or decoder reported an error
  KORVANE_OCR_TOO_LARGE = 2,  // decoding refused: more pixels than allowed
};

typedef struct KorvaneOcrTable {
  int32_t version;  // KORVANE_OCR_TABLE_VERSION
  // Recognizes the text of the pixels (samples owned by the caller). sourceDpi is the
  // resolution the pixels were drawn at, or 0 when unknown. On success *text holds the
  // lines joined by line feeds (null for no text); the caller releases it.
  int (*recognize)(const KorvaneOcrPixels* pixels, int32_t sourceDpi, char** text, size_t* length);
  void (*releaseText)(char* text);

  // A TIFF over bytes that the caller keeps alive until closeTiff. Null when the bytes
  // are not a TIFF whose first directory can be read.
  KorvaneTiff* (*openTiff)(const uint8_t* bytes, size_t size);
  void (*closeTiff)(KorvaneTiff* tiff);
  // Number of directories (frames); 0 when the chain cannot be walked.
  int64_t (*tiffFrameCount)(KorvaneTiff* tiff);
  // Width and height of frame 0 from its tags; 0 when a tag is missing.
  void (*tiffFrameSize)(KorvaneTiff* tiff, int64_t* width, int64_t* height);
  // Frame 0 as 8-bit premultiplied RGBA in its stored orientation, only when width *
  // height <= maxPixels; the caller releases it with releasePixels.
  int (*tiffDecode)(KorvaneTiff* tiff, int64_t maxPixels, KorvaneOcrPixels* pixels);
  void (*releasePixels)(KorvaneOcrPixels* pixels);

  // The first image of a GIF, BMP or WebP file in memory, through Leptonica, only when
  // width * height <= maxPixels: gray, RGB, or RGBA with straight alpha. The caller
  // releases it with releasePixels.
  int (*decodePicture)(const uint8_t* bytes, size_t size, int64_t maxPixels, KorvaneOcrPixels* pixels);
} KorvaneOcrTable;

#ifdef __cplusplus
}
#endif
