// PNG decoding: files laid out as the PNG encoder writes them (8-bit gray or RGB, not
// interlaced, no chunk but IHDR, pHYs, iCCP, IDAT and IEND) are read by hand with
// libdeflate, every CRC and the Adler-32 checked, several times faster than libpng;
// every other PNG goes through libpng.
#include <libdeflate.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <png.h>

#include "base/endian.h"
#include "platform/image/container.h"
#include "platform/image/decoders.h"

namespace platform {

namespace {

struct Input {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
};

[[noreturn]] void errorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// libpng warns where it drops or papers over data (a bad ancillary CRC, extra data).
void warningFn(png_structp png, png_const_charp) { *static_cast<bool*>(png_get_error_ptr(png)) = true; }

void readFn(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<Input*>(png_get_io_ptr(png));
  if (length > input->data.size() - input->at) png_error(png, "truncated");
  std::memcpy(out, input->data.data() + input->at, length);
  input->at += length;
}

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Input input;
  DecodedImage image;
  bool warned = false;
  bool tooLarge = false;
  ~PngState() { png_destroy_read_struct(&png, &info, nullptr); }
};

bool decodeInto(PngState& state, std::int64_t maxPixels) {
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state.warned, errorFn, warningFn);
  if (!state.png) return false;
  state.info = png_create_info_struct(state.png);
  if (!state.info) return false;
  png_structp png = state.png;
  png_infop info = state.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &state.input, readFn);
  // Missing image data and bad checksums stop the decode instead of being filled in.
  png_set_benign_errors(png, 0);
  // The profile is read exactly by the image commands' own chunk reader; libpng's checks
  // of it would only warn about profiles that are odd but intact. Its CRC is still checked.
  static constexpr png_byte iccChunk[5] = {'i', 'C', 'C', 'P', '\0'};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, iccChunk, 1);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const std::int64_t width = png_get_image_width(png, info);
  const std::int64_t height = png_get_image_height(png, info);
  if (width < 1 || height < 1 || width > maxPixels / height) {
    state.tooLarge = true;
    return false;
  }
  const int colorType = png_get_color_type(png, info);
  png_set_strip_16(png);
  png_set_packing(png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_expand_gray_1_2_4_to_8(png);
  // Transparency is kept, a tRNS chunk's too, and laid over white once the rows are read.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  if (channels < 1 || channels > 4) return false;
  DecodedImage& image = state.image;
  image.width = width;
  image.height = height;
  image.components = channels;
  const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  if (png_get_rowbytes(png, info) != stride) return false;
  image.samples.resize(stride * static_cast<std::size_t>(height));
  // Row by row, so that nothing but the samples is sized by the header; libpng fills in
  // each interlace pass over the same rows.
  for (int pass = 0; pass < passes; ++pass)
    for (std::int64_t y = 0; y < height; ++y)
      png_read_row(png, image.samples.data() + static_cast<std::size_t>(y) * stride, nullptr);
  // The rest of the stream and the chunks up to IEND, with their checksums.
  png_read_end(png, nullptr);
  if (state.warned) return false;
  compositeOverWhite(image);
  return true;
}

enum class OwnLayout { decoded, other, tooLarge, damaged };

bool chunkIs(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

std::uint8_t paeth(int left, int above, int corner) {
  const int estimate = left + above - corner;
  const int toLeft = std::abs(estimate - left), toAbove = std::abs(estimate - above), toCorner = std::abs(estimate - corner);
  if (toLeft <= toAbove && toLeft <= toCorner) return static_cast<std::uint8_t>(left);
  return static_cast<std::uint8_t>(toAbove <= toCorner ? above : corner);
}

// Undoes one row's filter in place; `above` is the previous row unfiltered, or null on
// the first row. False for a filter type PNG does not define.
bool unfilterRow(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above, std::size_t length, std::size_t bpp) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = bpp; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      if (above)
        for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < length; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0, up = above ? above[i] : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + ((left + up) >> 1));
      }
      return true;
    case 4:
      for (std::size_t i = 0; i < length; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0, up = above ? above[i] : 0;
        const int corner = above && i >= bpp ? above[i - bpp] : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + paeth(left, up, corner));
      }
      return true;
    default:
      return false;
  }
}

// Reads a PNG laid out as the encoder writes it; `other` for any other layout, which
// libpng then judges. A damaged file of this layout is damaged for libpng too.
OwnLayout decodeOwnLayout(std::span<const std::uint8_t> data, std::int64_t maxPixels, DecodedImage& image) {
  if (data.size() < 8 || std::memcmp(data.data(), pngSignature, 8) != 0) return OwnLayout::other;
  std::vector<std::span<const std::uint8_t>> idat;
  std::int64_t width = 0, height = 0;
  int components = 0;
  bool phys = false, icc = false, idatEnded = false;
  for (std::size_t at = 8;;) {
    if (data.size() - at < 12) return OwnLayout::damaged;
    const std::uint8_t* chunk = data.data() + at;
    const std::uint32_t length = base::bigEndian32(chunk);
    if (length > 0x7FFFFFFF || length > data.size() - at - 12) return OwnLayout::damaged;
    const std::uint8_t* type = chunk + 4;
    const std::uint8_t* body = chunk + 8;
    if (libdeflate_crc32(0, type, std::size_t{length} + 4) != base::bigEndian32(body + length)) return OwnLayout::damaged;
    at += std::size_t{length} + 12;
    // IHDR first and only once: a width of 0 is never accepted below.
    if (chunkIs(type, "IHDR") == (width != 0)) return OwnLayout::other;
    if (!idat.empty() && !chunkIs(type, "IDAT")) idatEnded = true;
    if (chunkIs(type, "IHDR")) {
      if (length != 13) return OwnLayout::other;
      width = base::bigEndian32(body);
      height = base::bigEndian32(body + 4);
      const std::uint8_t depth = body[8], colorType = body[9];
      if (width < 1 || height < 1 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || depth != 8 ||
          (colorType != 0 && colorType != 2) || body[10] != 0 || body[11] != 0 || body[12] != 0)
        return OwnLayout::other;
      components = colorType == 0 ? 1 : 3;
    } else if (chunkIs(type, "IDAT")) {
      if (idatEnded) return OwnLayout::other;
      idat.emplace_back(body, length);
    } else if (chunkIs(type, "pHYs") && !phys && idat.empty()) {
      phys = true;
    } else if (chunkIs(type, "iCCP") && !icc && idat.empty()) {
      icc = true;
    } else if (chunkIs(type, "IEND") && length == 0 && !idat.empty()) {
      break;
    } else {
      return OwnLayout::other;
    }
  }
  if (width > maxPixels / height) return OwnLayout::tooLarge;

  const std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
  std::size_t filteredBytes = 0;
  if (__builtin_mul_overflow(rowBytes + 1, static_cast<std::size_t>(height), &filteredBytes)) return OwnLayout::tooLarge;
  // One contiguous stream for the whole-buffer inflate; a single IDAT needs no copy.
  PixelBytes joined;
  std::span<const std::uint8_t> stream = idat.front();
  if (idat.size() > 1) {
    std::size_t total = 0;
    for (const auto& part : idat) total += part.size();
    joined.resize(total);
    std::size_t offset = 0;
    for (const auto& part : idat) {
      std::memcpy(joined.data() + offset, part.data(), part.size());
      offset += part.size();
    }
    stream = joined;
  }
  PixelBytes& samples = image.samples;
  samples.resize(filteredBytes);
  const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!inflater) throw std::bad_alloc();
  std::size_t used = 0, produced = 0;
  // The stream must fill the rows exactly and end exactly where the IDAT data ends.
  if (libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(), samples.data(), filteredBytes, &used,
                                    &produced) != LIBDEFLATE_SUCCESS ||
      used != stream.size() || produced != filteredBytes)
    return OwnLayout::damaged;
  joined = PixelBytes();

  // Rows are unfiltered where they lie, then moved down over their filter bytes, so
  // the samples need no second buffer.
  std::uint8_t* base = samples.data();
  const auto bpp = static_cast<std::size_t>(components);
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    std::uint8_t* row = base + y * (rowBytes + 1);
    if (!unfilterRow(row[0], row + 1, y > 0 ? base + (y - 1) * rowBytes : nullptr, rowBytes, bpp))
      return OwnLayout::damaged;
    std::memmove(base + y * rowBytes, row + 1, rowBytes);
  }
  samples.resize(rowBytes * static_cast<std::size_t>(height));
  image.width = width;
  image.height = height;
  image.components = components;
  return OwnLayout::decoded;
}

}  // namespace

std::optional<DecodedImage> decodePng(std::span<const std::uint8_t> data, std::int64_t maxPixels, bool* damaged) {
  {
    DecodedImage image;
    switch (decodeOwnLayout(data, maxPixels, image)) {
      case OwnLayout::decoded: return image;
      case OwnLayout::tooLarge: return std::nullopt;
      case OwnLayout::damaged:
        if (damaged) *damaged = true;
        return std::nullopt;
      case OwnLayout::other: break;
    }
  }
  PngState state;
  state.input.data = data;
  if (!decodeInto(state, maxPixels)) {
    // A header the image source accepted that libpng cannot decode is broken data.
    if (damaged) *damaged = !state.tooLarge;
    return std::nullopt;
  }
  return std::move(state.image);
}

}  // namespace platform
