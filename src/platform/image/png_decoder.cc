#include <csetjmp>
#include <cstring>

#include <png.h>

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

}  // namespace

std::optional<DecodedImage> decodePng(std::span<const std::uint8_t> data, std::int64_t maxPixels, bool* damaged) {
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
