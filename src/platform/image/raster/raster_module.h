// The C table of the raster module (korvane-raster.so: TIFF over libtiff; GIF, BMP and
// WebP over Leptonica, run-length BMPs by our own reader, WebP animations over
// libwebp's), exported through korvane_module_entry. Only C types cross: the
// module brings its own C++ runtime. The image source's TIFF, GIF, BMP and WebP
// readers (platform/image/raster.h) are its callers. No message leaves the module.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_RASTER_TABLE_VERSION 1
#define KORVANE_RASTER_MODULE_FILE "korvane-raster.so"

typedef struct KorvaneTiff KorvaneTiff;

// Frame 0 as 8-bit samples, rows packed, alpha last when there is one, for the caller
// to lay over white.
typedef struct KorvaneRasterPixels {
  int64_t width;
  int64_t height;
  int32_t components;     // 3 (RGB) or 4 (RGBA)
  int32_t premultiplied;  // 1 when the colour samples carry their alpha multiplied in
  uint8_t* samples;       // owned by the module: handed back through releasePixels
} KorvaneRasterPixels;

enum KorvaneRasterStatus {
  KORVANE_RASTER_OK = 0,
  KORVANE_RASTER_FAILED = 1,     // the decoder reported an error
  KORVANE_RASTER_TOO_LARGE = 2,  // decoding refused: more pixels than allowed
};

typedef struct KorvaneRasterTable {
  int32_t version;  // KORVANE_RASTER_TABLE_VERSION

  // A TIFF over bytes that the caller keeps alive until closeTiff. Null when the bytes
  // are not a TIFF whose first directory can be read.
  KorvaneTiff* (*openTiff)(const uint8_t* bytes, size_t size);
  void (*closeTiff)(KorvaneTiff* tiff);
  // Number of directories (frames); 0 when the chain cannot be walked.
  int64_t (*tiffFrameCount)(KorvaneTiff* tiff);
  // Width and height of frame 0 from its tags; 0 when a tag is missing.
  void (*tiffFrameSize)(KorvaneTiff* tiff, int64_t* width, int64_t* height);
  // Frame 0 as premultiplied RGBA in its stored orientation, only when width * height
  // <= maxPixels.
  int (*tiffDecode)(KorvaneTiff* tiff, int64_t maxPixels, KorvaneRasterPixels* pixels);

  // The first image of a GIF, BMP or WebP file in memory, only when width * height <=
  // maxPixels: gray, RGB, or RGBA with straight alpha.
  int (*decodePicture)(const uint8_t* bytes, size_t size, int64_t maxPixels, KorvaneRasterPixels* pixels);

  // Frees what tiffDecode or decodePicture filled in, and empties the record.
  void (*releasePixels)(KorvaneRasterPixels* pixels);
} KorvaneRasterTable;

#ifdef __cplusplus
}
#endif
