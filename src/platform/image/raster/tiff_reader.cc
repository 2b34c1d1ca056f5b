/*
 * Opens a TIFF held in the caller's memory, reports its directories and size, and turns frame 0
 * into 8-bit RGBA. The KorvaneTiff record from openTiff is both the caller's handle and the one
 * libtiff passes back to the callbacks, which share its read offset. The record therefore has to
 * outlive the libtiff handle, and closeTiff ends both in that order. tiffDecode goes through
 * tiffFrameSize, which also selects directory 0 for the decoding that follows.
 */
#include "platform/image/raster/tiff_reader.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// TIFF over memory: libtiff asks through these callbacks and never writes.
struct KorvaneTiff {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  // May lie past size after a seek; readBytes then reports end of file.
  uint64_t offset = 0;
  TIFF* tiff = nullptr;
};

namespace platform::raster {

namespace {

// Returns fewer bytes than asked at the end: with size 100 and offset 90, a request for 20 copies
// 10, and the next call returns 0.
tmsize_t readBytes(thandle_t handle, void* buffer, tmsize_t count) {
  auto* file = static_cast<KorvaneTiff*>(handle);
  if (count <= 0 || file->offset >= file->size) return 0;
  const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(count), file->size - file->offset);
  std::memcpy(buffer, file->bytes + file->offset, take);
  file->offset += take;
  return static_cast<tmsize_t>(take);
}

tmsize_t writeBytes(thandle_t, void*, tmsize_t) { return -1; }

toff_t seekBytes(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<KorvaneTiff*>(handle);
  uint64_t base = whence == SEEK_CUR ? file->offset : whence == SEEK_END ? file->size : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  // The sum must not wrap round to a small offset; a target past the end is accepted.
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  file->offset = base + offset;
  return file->offset;
}

// Nothing to release here: the bytes are the caller's, and closeTiff deletes the record.
int closeBytes(thandle_t) { return 0; }
toff_t sizeBytes(thandle_t handle) { return static_cast<KorvaneTiff*>(handle)->size; }
// Returning 0 tells libtiff that no mapping is available.
int mapNothing(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

// A nonzero return marks the message as handled, so libtiff doesn't pass it on to its global
// handler.
int dropTiffMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Largest single allocation libtiff may make for one file: a lying header cannot ask for more.
constexpr tmsize_t maxTiffAllocation = tmsize_t{1} << 30;

}  // namespace

KorvaneTiff* openTiff(const uint8_t* bytes, size_t size) {
  try {
    auto file = std::make_unique<KorvaneTiff>();
    file->bytes = bytes;
    file->size = size;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxTiffAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, dropTiffMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropTiffMessage, nullptr);
    // "m": no memory mapping, so libtiff only ever reads through readBytes.
    file->tiff = TIFFClientOpenExt("image", "rm", file.get(), readBytes, writeBytes, seekBytes, closeBytes, sizeBytes,
                                   mapNothing, unmapNothing, options);
    // libtiff has taken over the settings by now, so the options go whether or not the open
    // succeeded.
    TIFFOpenOptionsFree(options);
    if (!file->tiff) return nullptr;
    return file.release();
  } catch (...) {
    return nullptr;
  }
}

void closeTiff(KorvaneTiff* file) {
  if (!file) return;
  // TIFFClose still calls closeBytes with this record as its handle, so the delete has to come
  // after it.
  if (file->tiff) TIFFClose(file->tiff);
  delete file;
}

int64_t tiffFrameCount(KorvaneTiff* file) {
  // Walks the offsets only; libtiff refuses a chain that loops back.
  return static_cast<int64_t>(TIFFNumberOfDirectories(file->tiff));
}

void tiffFrameSize(KorvaneTiff* file, int64_t* width, int64_t* height) {
  *width = 0;
  *height = 0;
  // tiffDecode relies on this selection too. On failure both sizes stay 0, which it rejects.
  if (!TIFFSetDirectory(file->tiff, 0)) return;
  uint32_t w = 0, h = 0;
  if (TIFFGetField(file->tiff, TIFFTAG_IMAGEWIDTH, &w) == 1) *width = w;
  if (TIFFGetField(file->tiff, TIFFTAG_IMAGELENGTH, &h) == 1) *height = h;
}

int tiffDecode(KorvaneTiff* file, int64_t maxPixels, KorvaneRasterPixels* pixels) {
  *pixels = KorvaneRasterPixels{};
  try {
    int64_t width = 0, height = 0;
    tiffFrameSize(file, &width, &height);
    if (width < 1 || height < 1) return KORVANE_RASTER_FAILED;
    // Dividing avoids overflow in width * height. With maxPixels 100 and height 30 the quotient is
    // 3: width 3 passes (90 pixels), width 4 is refused (120).
    if (width > maxPixels / height) return KORVANE_RASTER_TOO_LARGE;
    char message[1024] = {};
    if (!TIFFRGBAImageOK(file->tiff, message)) return KORVANE_RASTER_FAILED;
    // Asking for the file's own orientation makes libtiff keep the stored row order.
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(file->tiff, TIFFTAG_ORIENTATION, &orientation);
    const auto count = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::unique_ptr<uint32_t[]> raster(new (std::nothrow) uint32_t[count]);
    if (!raster) return KORVANE_RASTER_FAILED;
    // The final 1 makes libtiff stop at the first read error, so a damaged file fails instead of
    // giving a partial picture.
    if (!TIFFReadRGBAImageOriented(file->tiff, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                   raster.get(), orientation, 1))
      return KORVANE_RASTER_FAILED;
    auto* samples = static_cast<uint8_t*>(std::malloc(count * 4));
    if (!samples) return KORVANE_RASTER_FAILED;
    for (size_t i = 0; i < count; ++i) {
      // The red sample sits in the lowest byte: 0x80402010 gives R 0x10, G 0x20, B 0x40 and A
      // 0x80.
      const uint32_t abgr = raster[i];
      samples[i * 4 + 0] = static_cast<uint8_t>(TIFFGetR(abgr));
      samples[i * 4 + 1] = static_cast<uint8_t>(TIFFGetG(abgr));
      samples[i * 4 + 2] = static_cast<uint8_t>(TIFFGetB(abgr));
      samples[i * 4 + 3] = static_cast<uint8_t>(TIFFGetA(abgr));
    }
    // The record is filled only once nothing can fail any more; earlier returns leave it empty.
    pixels->width = width;
    pixels->height = height;
    pixels->components = 4;
    // libtiff hands out colour already multiplied by alpha.
    pixels->premultiplied = 1;
    pixels->samples = samples;
    return KORVANE_RASTER_OK;
  } catch (...) {
    return KORVANE_RASTER_FAILED;
  }
}

}  // namespace platform::raster
