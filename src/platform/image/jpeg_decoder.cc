#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/image/decoders.h"
#include "platform/image/jpeg_errors.h"
#include "platform/system.h"

namespace platform {

namespace {

// Everything with a destructor lives outside the setjmp frame.
struct JpegState {
  jpeg_decompress_struct info{};
  JpegErrors error{};
  DecodedImage image;
  std::vector<JSAMPLE> row;
  bool tooLarge = false;
  ~JpegState() { jpeg_destroy_decompress(&info); }
};

bool decodeInto(JpegState& state, std::span<const std::uint8_t> data, std::int64_t maxPixels) {
  jpeg_decompress_struct& info = state.info;
  info.err = state.error.install();
  if (setjmp(state.error.jump)) return false;
  jpeg_create_decompress(&info);
  // A progressive file's coefficients are held whole before any row comes out, sized by
  // the header: beyond what the process may hold, libjpeg refuses instead of allocating.
  info.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(memoryHeadroom(), LONG_MAX));
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  state.error.readingHeader = true;
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
  state.error.readingHeader = false;
  const std::int64_t width = info.image_width;
  const std::int64_t height = info.image_height;
  if (width < 1 || height < 1 || width > maxPixels / height) {
    state.tooLarge = true;
    return false;
  }
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  if (info.num_components == 1) {
    info.out_color_space = JCS_GRAYSCALE;
  } else if (cmyk) {
    info.out_color_space = JCS_CMYK;
  } else {
    info.out_color_space = JCS_RGB;
  }
  jpeg_start_decompress(&info);
  const bool singleScan = !jpeg_has_multiple_scans(&info);
  DecodedImage& image = state.image;
  image.width = width;
  image.height = height;
  image.components = info.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  image.samples.resize(static_cast<std::size_t>(width * height * image.components));
  state.row.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(info.output_components));
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {state.row.data()};
    const std::size_t y = info.output_scanline;
    if (jpeg_read_scanlines(&info, rows, 1) != 1) return false;
    std::uint8_t* out = image.samples.data() + y * static_cast<std::size_t>(width * image.components);
    if (!cmyk) {
      std::copy(state.row.begin(), state.row.end(), out);
      continue;
    }
    // Adobe CMYK is stored inverted; a plain product gives a usable RGB rendition.
    for (std::int64_t x = 0; x < width; ++x) {
      const JSAMPLE* p = &state.row[static_cast<std::size_t>(x) * 4];
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = static_cast<std::uint8_t>(p[c] * p[3] / 255);
    }
  }
  JOCTET* icc = nullptr;
  unsigned int iccSize = 0;
  if (jpeg_read_icc_profile(&info, &icc, &iccSize) && icc) {
    image.icc.emplace(icc, icc + iccSize);
    std::free(icc);
  }
  jpeg_finish_decompress(&info);
  // libjpeg fills what it could not decode with grey and only warns. The one warning
  // that loses nothing is a single-scan file ending without its EOI marker: every
  // pixel was decoded by then (a cut inside the scan also warns of the missing data).
  const bool missingEndOnly = !state.error.otherThanEnd && singleScan;
  return state.error.warnings == 0 || missingEndOnly;
}

}  // namespace

std::optional<DecodedImage> decodeJpeg(std::span<const std::uint8_t> data, std::int64_t maxPixels, bool* damaged) {
  JpegState state;
  if (!decodeInto(state, data, maxPixels)) {
    // A header the image source accepted that libjpeg cannot decode is broken data,
    // unless it was only too large to hold.
    const int code = state.error.base.msg_code;
    if (damaged) *damaged = !state.tooLarge && code != JERR_NO_BACKING_STORE && code != JERR_OUT_OF_MEMORY;
    return std::nullopt;
  }
  return std::move(state.image);
}

}  // namespace platform
