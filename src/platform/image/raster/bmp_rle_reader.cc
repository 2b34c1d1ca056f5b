#include "platform/image/raster/bmp_rle_reader.h"

#include <cstdlib>
#include <cstring>

#include "base/endian.h"

namespace platform::raster {

namespace {

using base::littleEndian16;
using base::littleEndian32;

constexpr size_t fileHeaderSize = 14;
// The BITMAPINFOHEADER fields every header from 40 bytes on starts with.
constexpr size_t infoHeaderEnd = fileHeaderSize + 40;
constexpr uint32_t rle8 = 1;
constexpr uint32_t rle4 = 2;

// A decode in progress: the next pixel's place, counted from the bottom row as stored.
// A row extends to its stored size, padded to 4 bytes as an uncompressed row is: some
// encoders code that padding too, and its pixels are dropped.
class RunDecoder {
 public:
  RunDecoder(int64_t width, int64_t height, int bits, const uint8_t* palette, uint32_t colours, uint8_t* rgba)
      : width_(width), height_(height), storedWidth_((width * bits + 31) / 32 * 32 / bits), palette_(palette),
        colours_(colours), rgba_(rgba) {}

  bool frameDone() const { return y_ == height_; }
  bool fits(int64_t count) const { return x_ + count <= storedWidth_; }

  // Only after fits(): the stored row has room for the pixel.
  bool put(uint8_t index) {
    if (index >= colours_) return false;
    if (x_ >= width_) {
      ++x_;
      return true;
    }
    const uint8_t* entry = palette_ + 4 * size_t{index};  // blue, green, red, unused
    uint8_t* out = rgba_ + 4 * static_cast<size_t>((height_ - 1 - y_) * width_ + x_);
    out[0] = entry[2];
    out[1] = entry[1];
    out[2] = entry[0];
    out[3] = 255;
    ++x_;
    ++written_;
    return true;
  }

  void endLine() {
    x_ = 0;
    ++y_;
  }

  // A delta escape: right by dx and up by dy, never past the frame's last pixel.
  bool skip(uint8_t dx, uint8_t dy) {
    x_ += dx;
    y_ += dy;
    return x_ <= storedWidth_ && (y_ < height_ || (y_ == height_ && x_ == 0));
  }

  bool everyPixelWritten() const { return written_ == width_ * height_; }

 private:
  int64_t width_, height_, storedWidth_;
  const uint8_t* palette_;
  uint32_t colours_;
  uint8_t* rgba_;
  int64_t x_ = 0, y_ = 0, written_ = 0;
};

// The index of pixel i in a run of packed indices: whole bytes for RLE8, nibbles high
// first for RLE4.
uint8_t indexAt(const uint8_t* packed, size_t i, bool nibbles) {
  if (!nibbles) return packed[i];
  return i % 2 == 0 ? packed[i / 2] >> 4 : packed[i / 2] & 0x0F;
}

// Runs the stream until its end-of-bitmap escape or the frame's last row; false on damage.
bool decodeStream(const uint8_t* at, const uint8_t* end, bool nibbles, RunDecoder& frame) {
  while (!frame.frameDone()) {
    if (end - at < 2) return false;
    const uint8_t count = at[0], value = at[1];
    at += 2;
    if (count > 0) {  // count pixels of one index, or for RLE4 of two alternating ones
      if (!frame.fits(count)) return false;
      for (size_t i = 0; i < count; ++i)
        if (!frame.put(nibbles ? indexAt(&value, i % 2, true) : value)) return false;
    } else if (value == 0) {
      frame.endLine();
    } else if (value == 1) {
      return true;
    } else if (value == 2) {
      if (end - at < 2 || !frame.skip(at[0], at[1])) return false;
      at += 2;
    } else {  // value indices stored as they are, padded to an even number of bytes
      const size_t bytes = nibbles ? (value + 1u) / 2 : value;
      const size_t padded = bytes + (bytes & 1);
      if (static_cast<size_t>(end - at) < padded || !frame.fits(value)) return false;
      for (size_t i = 0; i < value; ++i)
        if (!frame.put(indexAt(at, i, nibbles))) return false;
      at += padded;
    }
  }
  return true;
}

}  // namespace

bool isRunLengthBmp(const uint8_t* bytes, size_t size) {
  if (size < infoHeaderEnd || bytes[0] != 'B' || bytes[1] != 'M' || littleEndian32(bytes + 14) < 40) return false;
  const uint32_t compression = littleEndian32(bytes + 30);
  return compression == rle8 || compression == rle4;
}

int decodeRunLengthBmp(const uint8_t* bytes, size_t size, int64_t maxPixels, KorvaneRasterPixels* pixels) {
  *pixels = KorvaneRasterPixels{};
  if (!isRunLengthBmp(bytes, size)) return KORVANE_RASTER_FAILED;
  const bool nibbles = littleEndian32(bytes + 30) == rle4;
  const uint64_t dataAt = littleEndian32(bytes + 10);
  const uint64_t infoSize = littleEndian32(bytes + 14);
  const auto width = static_cast<int32_t>(littleEndian32(bytes + 18));
  // Run-length rows are stored bottom-up only: a negative height is no such file.
  const auto height = static_cast<int32_t>(littleEndian32(bytes + 22));
  const uint16_t bits = littleEndian16(bytes + 28);
  const uint32_t maxColours = nibbles ? 16 : 256;
  const uint32_t colours = littleEndian32(bytes + 46) == 0 ? maxColours : littleEndian32(bytes + 46);
  const uint64_t paletteAt = fileHeaderSize + infoSize;
  if (width < 1 || height < 1 || bits != (nibbles ? 4 : 8) || colours > maxColours) return KORVANE_RASTER_FAILED;
  if (paletteAt + 4 * uint64_t{colours} > dataAt || dataAt >= size) return KORVANE_RASTER_FAILED;
  if (width > maxPixels / height) return KORVANE_RASTER_TOO_LARGE;

  const auto count = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Zeroed: a skipped pixel is transparent.
  auto* rgba = static_cast<uint8_t*>(std::calloc(count, 4));
  if (!rgba) return KORVANE_RASTER_FAILED;
  RunDecoder frame(width, height, bits, bytes + paletteAt, colours, rgba);
  if (!decodeStream(bytes + dataAt, bytes + size, nibbles, frame)) {
    std::free(rgba);
    return KORVANE_RASTER_FAILED;
  }
  int32_t components = 4;
  if (frame.everyPixelWritten()) {  // nothing transparent: drop the alpha in place
    for (size_t i = 0; i < count; ++i) std::memmove(rgba + 3 * i, rgba + 4 * i, 3);
    components = 3;
  }
  pixels->width = width;
  pixels->height = height;
  pixels->components = components;
  pixels->samples = rgba;
  return KORVANE_RASTER_OK;
}

}  // namespace platform::raster
