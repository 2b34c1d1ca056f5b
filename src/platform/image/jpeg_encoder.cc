/*
 * Compresses a gray or RGB image into a JPEG held in memory. encodeJpeg turns away unusable sizes,
 * then encodeInto drives libjpeg under a setjmp while the caller's JpegWriter holds the compressor
 * and its output. A fatal libjpeg error jumps back to that setjmp and ends as nullopt.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/image/image_encoder.h"
#include "platform/image/jpeg_errors.h"

namespace platform {

namespace {

constexpr int jpegQuality = 90;

struct JpegWriter {
  jpeg_compress_struct info{};
  JpegErrors error{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest allocates with malloc, so the output is released with free and not delete.
  ~JpegWriter() {
    jpeg_destroy_compress(&info);
    std::free(buffer);
  }
};

bool encodeInto(JpegWriter& writer, const DecodedImage& image, const std::optional<EncoderDensity>& density) {
  jpeg_compress_struct& info = writer.info;
  info.err = writer.error.install();
  if (setjmp(writer.error.jump)) return false;
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &writer.buffer, &writer.size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = image.components;
  info.in_color_space = image.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, jpegQuality, TRUE);
  // Must follow jpeg_set_defaults, which resets the density fields. Unit 1 means dots per inch.
  if (density) {
    info.density_unit = 1;
    info.X_density = static_cast<UINT16>(std::lround(density->x));
    info.Y_density = static_cast<UINT16>(std::lround(density->y));
  }
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.components);
  while (info.next_scanline < info.image_height) {
    // libjpeg's row type is not const, but compression only reads the samples.
    JSAMPROW row = const_cast<JSAMPLE*>(image.samples.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJpeg(const DecodedImage& image,
                                                    const std::optional<EncoderDensity>& density) {
  // 65500 is libjpeg's own limit for a side; checking first also keeps the narrowing to JDIMENSION
  // exact.
  if (image.width < 1 || image.height < 1 || image.width > 65500 || image.height > 65500 ||
      (image.components != 1 && image.components != 3))
    return std::nullopt;
  JpegWriter writer;
  if (!encodeInto(writer, image, density)) return std::nullopt;
  return std::vector<std::uint8_t>(writer.buffer, writer.buffer + writer.size);
}

}  // namespace platform
