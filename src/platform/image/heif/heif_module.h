// The C table that the HEIC module (korvane-heif.so, over libde265 and libheif) exports through
// korvane_module_entry. Only C types cross: the module brings its own C++ runtime.
// The image source (platform/image/heic_header.cc, heic_decoder.cc) is the only caller.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "platform/image/auxiliary.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_HEIF_TABLE_VERSION 7
#define KORVANE_HEIF_MODULE_FILE "korvane-heif.so"
// The HEVC decoder the module decodes with (itself and through libheif), and a function
// it exports: what an availability answer looks for, beside the module, without loading
// either.
#define KORVANE_HEIF_HEVC_DECODER_LIBRARY "libde265.so.0"
#define KORVANE_HEIF_HEVC_DECODER_SYMBOL "de265_new_decoder"
// libheif, which the module loads only for files its own reader leaves to it (crops
// other than top-left, alpha, depth, unusual colour or layouts), and a function it exports: checked beside
// the decoder, as the loader would find it from the module.
#define KORVANE_HEIF_LIBRARY "libheif.so.1"
#define KORVANE_HEIF_LIBRARY_SYMBOL "heif_context_read_from_reader"

// Random access to the file's bytes. readAt fills exactly length bytes at offset and
// returns 0, or returns non-zero (out of range, I/O error). Probing reads boxes only,
// never the coded image data.
typedef struct KorvaneByteReader {
  void* context;
  uint64_t size;
  int (*readAt)(void* context, uint64_t offset, void* buffer, size_t length);
} KorvaneByteReader;

// What the header check needs, for the primary image of the file.
typedef struct KorvaneHeifHeader {
  int32_t imageCount;        // images a viewer would show: not hidden, not thumbnails,
                             // not auxiliary, not tiles or inputs of a derived image
  uint32_t auxiliary;        // KorvaneAuxiliary bits of the primary image ('tmap' items
                             // give KORVANE_AUX_ISO_GAIN_MAP)
  int64_t width;             // the stored frame: after any crop, before irot/imir
  int64_t height;
  int32_t bitsPerComponent;  // luma bits per pixel
  int32_t hasAlpha;
  int32_t monochrome;        // chroma 4:0:0
  int32_t orientation;       // 1 to 8, derived from irot/imir (EXIF Orientation ignored)
  double dpiWidth;           // from the EXIF resolution, 0 when the file declares none
  double dpiHeight;
  // The colour the pixels will come with, when the header can tell (colourDeclared
  // non-zero): from the boxes, or libheif's parse whose ICC profile is a 'colr' box's.
  // A caller may refuse it or prepare for it while they decode: the ICC profile as a
  // range of the file's bytes (iccSize 0: none) and the nclx codes.
  int32_t colourDeclared;
  uint64_t iccOffset;
  uint64_t iccSize;
  int32_t hasNclx;
  int32_t nclxPrimaries;
  int32_t nclxTransfer;
} KorvaneHeifHeader;

// Frame 0 decoded to 8-bit samples in the stored orientation (irot/imir undone), or
// turned upright when the caller asks and the module can turn it as it writes it.
typedef struct KorvaneHeifPixels {
  int64_t width;             // of the frame the samples are in
  int64_t height;
  int32_t components;        // 1 (gray), 3 (RGB) or 4 (RGB and alpha), interleaved, rows packed
  int32_t premultipliedAlpha;  // with 4 components: the colours are premultiplied by alpha
  uint8_t* samples;          // width * height * components bytes, from allocate when it is
                             // given, else owned by the module
  // Set by the caller before decodePrimary (kept, with threads below): memory the samples
  // are written into, so that they need no copy. Returns null when it cannot give the
  // bytes; the decode then fails as too large.
  uint8_t* (*allocate)(void* context, size_t bytes);
  void* allocateContext;
  // Also set by the caller: threads the decode may use (tiles of a grid); 0 or 1 for one.
  // The samples are the same for any number.
  int32_t threads;
  // Also set by the caller: non-zero lets the module write the samples upright, turned
  // by the header's orientation, instead of moving them in a second frame afterwards.
  int32_t upright;
  int32_t appliedOrientation;  // 1 to 8: what the samples have been turned by (1: stored)
  uint8_t* icc;              // raw ICC profile bytes of the primary image, or null
  size_t iccSize;
  int32_t hasNclx;           // colour described by an nclx box instead of / besides ICC
  int32_t nclxPrimaries;
  int32_t nclxTransfer;
  int32_t nclxMatrix;
  int32_t nclxFullRange;
  void* internal;            // module bookkeeping for release
} KorvaneHeifPixels;

enum KorvaneHeifStatus {
  KORVANE_HEIF_OK = 0,
  KORVANE_HEIF_NOT_HEIF = 1,     // not an HEIF container, or its images are not HEVC
  KORVANE_HEIF_BROKEN = 2,       // an HEIF container that cannot be parsed or decoded
  KORVANE_HEIF_TOO_LARGE = 3,    // decode refused: more pixels than maxPixels
  KORVANE_HEIF_DAMAGED = 4,      // the coded data decodes with errors, or parts of it are missing:
                                 // a picture not decoded whole, a grid whose tiles nothing places
};

typedef struct KorvaneHeifTable {
  int32_t version;  // KORVANE_HEIF_TABLE_VERSION
  // Non-zero when an HEVC decoder and the HEIF parser are usable.
  int (*canDecode)(void);
  // On KORVANE_HEIF_BROKEN the image count and the auxiliary bits are still filled in
  // when the module's own box reader could read them (imageCount 0 otherwise): a file
  // that libheif refuses is still refused for what it holds.
  int (*readHeader)(const KorvaneByteReader* reader, KorvaneHeifHeader* header);
  // Decodes only when width * height <= maxPixels; on success the caller releases.
  int (*decodePrimary)(const KorvaneByteReader* reader, int64_t maxPixels, KorvaneHeifPixels* pixels);
  void (*releasePixels)(KorvaneHeifPixels* pixels);
} KorvaneHeifTable;

#ifdef __cplusplus
}
#endif
