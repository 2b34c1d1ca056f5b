#include "platform/image/heif/heif_hevc.h"

#include <libde265/de265.h>

#include <climits>
#include <new>

namespace korvane::heif {

namespace {

// Pushes the NAL units of the 'hvcC' parameter set arrays; false when they do not parse
// (libheif would not have opened such a file).
bool pushConfig(de265_decoder_context* context, ByteSpan config) {
  if (config.size() < 23) return false;
  std::size_t at = 22;
  const unsigned arrays = config[at++];
  for (unsigned a = 0; a < arrays; ++a) {
    if (config.size() - at < 3) return false;
    const unsigned count = (unsigned(config[at + 1]) << 8) | config[at + 2];
    at += 3;
    for (unsigned n = 0; n < count; ++n) {
      if (config.size() - at < 2) return false;
      const std::size_t length = (std::size_t(config[at]) << 8) | config[at + 1];
      at += 2;
      if (length > config.size() - at) return false;
      if (!de265_isOK(de265_push_NAL(context, config.data() + at, int(length), 0, nullptr))) return false;
      at += length;
    }
  }
  return true;
}

}  // namespace

HevcDecoder::HevcDecoder(int workerThreads) : workerThreads_(workerThreads) {}

HevcDecoder::~HevcDecoder() {
  if (context_) de265_free_decoder(context_);
}

HevcOutcome HevcDecoder::decode(ByteSpan hevcConfig, ByteSpan itemData,
                                const std::function<bool(const HevcPicture&)>& take) {
  // A fresh decoder for each picture, as libheif makes one: nothing of the last picture
  // can reach this one.
  if (context_) de265_free_decoder(context_);
  context_ = de265_new_decoder();
  if (!context_) throw std::bad_alloc();
  if (workerThreads_ > 0) de265_start_worker_threads(context_, workerThreads_);

  if (!pushConfig(context_, hevcConfig)) return HevcOutcome::unusual;
  std::size_t at = 0;
  while (at < itemData.size()) {
    if (itemData.size() - at < 4) return HevcOutcome::damaged;
    const std::size_t length = (std::size_t(itemData[at]) << 24) | (std::size_t(itemData[at + 1]) << 16) |
                               (std::size_t(itemData[at + 2]) << 8) | itemData[at + 3];
    at += 4;
    if (length > itemData.size() - at || length > INT_MAX) return HevcOutcome::damaged;
    if (!de265_isOK(de265_push_NAL(context_, itemData.data() + at, int(length), 0, nullptr))) {
      return HevcOutcome::damaged;
    }
    at += length;
  }
  if (!de265_isOK(de265_flush_data(context_))) return HevcOutcome::damaged;

  int pictures = 0;
  bool taken = false;
  bool failed = false;
  int more = 0;
  do {
    more = 0;
    if (de265_decode(context_, &more) != DE265_OK) {
      failed = true;
      break;
    }
    const de265_image* image = de265_get_next_picture(context_);
    if (!image) continue;
    if (++pictures == 1) {
      HevcPicture picture;
      picture.chromaFormat = int(de265_get_chroma_format(image));
      picture.width = de265_get_image_width(image, 0);
      picture.height = de265_get_image_height(image, 0);
      const int planes = picture.chromaFormat == de265_chroma_mono ? 1 : 3;
      picture.bitsPerSample = de265_get_bits_per_pixel(image, 0);
      for (int c = 0; c < planes; ++c) {
        if (de265_get_bits_per_pixel(image, c) != picture.bitsPerSample) picture.bitsPerSample = 0;
        picture.planes[c] = de265_get_image_plane(image, c, &picture.strides[c]);
      }
      picture.signal.fullRange = de265_get_image_full_range_flag(image) != 0;
      picture.signal.primaries = de265_get_image_colour_primaries(image);
      picture.signal.transfer = de265_get_image_transfer_characteristics(image);
      picture.signal.matrix = de265_get_image_matrix_coefficients(image);
      taken = picture.width > 0 && picture.height > 0 && take(picture);
    }
    de265_release_next_picture(context_);
  } while (more);

  // libde265 conceals what it cannot decode and says so only as a warning: a picture
  // with such a warning is partly invented. Two say only how many threads it could use.
  bool warned = false;
  for (de265_error warning; (warning = de265_get_warning(context_)) != DE265_OK;) {
    warned = warned || (warning != DE265_WARNING_NO_WPP_CANNOT_USE_MULTITHREADING &&
                        warning != DE265_WARNING_NUMBER_OF_THREADS_LIMITED_TO_MAXIMUM);
  }
  if (failed || warned || pictures == 0) return HevcOutcome::damaged;
  if (pictures > 1 || !taken) return HevcOutcome::unusual;
  return HevcOutcome::decoded;
}

}  // namespace korvane::heif
