#include "platform/image/heif/heif_hevc.h"

#include <libde265/de265.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>
#include <optional>
#include <vector>

#include "base/endian.h"

namespace platform::heif {

namespace {

// How a walk over the parameter set arrays of an 'hvcC' payload ended.
enum class ConfigWalk { through, arraysCut, unitCut, stopped };

// Hands each NAL unit of the parameter set arrays of an 'hvcC' payload to `use`, in
// order, until `use` returns false.
ConfigWalk eachConfigUnit(ByteSpan config, const std::function<bool(ByteSpan)>& use) {
  // 22 bytes of configuration, then the number of arrays.
  if (config.size() < 23) return ConfigWalk::arraysCut;
  std::size_t at = 22;
  const unsigned arrays = config[at++];
  for (unsigned a = 0; a < arrays; ++a) {
    if (config.size() - at < 3) return ConfigWalk::arraysCut;
    const unsigned count = base::bigEndian16(config.data() + at + 1);
    at += 3;
    for (unsigned n = 0; n < count; ++n) {
      if (config.size() - at < 2) return ConfigWalk::unitCut;
      const std::size_t length = base::bigEndian16(config.data() + at);
      at += 2;
      if (length > config.size() - at) return ConfigWalk::unitCut;
      if (!use(config.subspan(at, length))) return ConfigWalk::stopped;
      at += length;
    }
  }
  return ConfigWalk::through;
}

// Hands each NAL unit of an item's data (each after a 4-byte big-endian length) to
// `use`, in order; false when the data is cut short or `use` returns false.
bool eachDataUnit(ByteSpan data, const std::function<bool(ByteSpan)>& use) {
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return false;
    const std::size_t length = base::bigEndian32(data.data() + at);
    at += 4;
    if (length > data.size() - at || !use(data.subspan(at, length))) return false;
    at += length;
  }
  return true;
}

// The bits of a NAL unit's payload with emulation prevention bytes dropped, read as
// libde265 reads them: zeros past the end.
class NalBits {
 public:
  // Only the first bytes are kept: the fields read come early in the unit.
  explicit NalBits(ByteSpan payload) {
    constexpr std::size_t enough = 256;
    int zeros = 0;
    for (std::size_t i = 0; i < payload.size() && bytes_.size() < enough; ++i) {
      if (zeros >= 2 && payload[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = payload[i] == 0 ? zeros + 1 : 0;
      bytes_.push_back(payload[i]);
    }
  }
  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++position_) {
      const std::size_t byte = position_ / 8;
      const int bit = byte < bytes_.size() ? (bytes_[byte] >> (7 - position_ % 8)) & 1 : 0;
      value = (value << 1) | std::uint32_t(bit);
    }
    return value;
  }
  void skip(std::size_t count) { position_ += count; }
  // Exp-Golomb; like libde265, more than 20 leading zeros is an error.
  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    while (bits(1) == 0) {
      if (++zeros > 20) return std::nullopt;
    }
    return (std::uint32_t(1) << zeros) - 1 + bits(zeros);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// width * height of a sequence parameter set NAL unit (header included), or 0 for any
// other unit or one that cannot be read up to its picture size.
std::int64_t sequencePicture(ByteSpan nal) {
  if (nal.size() < 2 || ((nal[0] >> 1) & 0x3F) != 33) return 0;
  NalBits bits(nal.subspan(2));
  bits.skip(4);  // video parameter set id
  const std::uint32_t subLayers = bits.bits(3);  // minus one
  bits.skip(1);
  bits.skip(96);  // general profile, tier and level
  std::array<bool, 8> profilePresent{}, levelPresent{};
  for (std::uint32_t i = 0; i < subLayers; ++i) {
    profilePresent[i] = bits.bits(1) != 0;
    levelPresent[i] = bits.bits(1) != 0;
  }
  if (subLayers > 0) bits.skip(2 * (8 - subLayers));
  for (std::uint32_t i = 0; i < subLayers; ++i) bits.skip((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
  const auto id = bits.ue();
  const auto chroma = bits.ue();
  if (!id || !chroma) return 0;
  if (*chroma == 3) bits.skip(1);  // separate colour planes
  const auto width = bits.ue();
  const auto height = bits.ue();
  if (!width || !height) return 0;
  return std::int64_t(*width) * std::int64_t(*height);
}

}  // namespace

std::int64_t largestSequencePicture(ByteSpan hevcConfig, ByteSpan itemData) {
  std::int64_t largest = 0;
  const auto weigh = [&](ByteSpan nal) {
    largest = std::max(largest, sequencePicture(nal));
    return true;
  };
  // A unit cut short in the configuration ends the search there.
  if (eachConfigUnit(hevcConfig, weigh) == ConfigWalk::unitCut) return largest;
  eachDataUnit(itemData, weigh);
  return largest;
}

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
  // Damage that still decodes to valid syntax shows only against the picture's own
  // checksum, where the stream carries one: a mismatch comes back as a warning.
  de265_set_parameter_bool(context_, DE265_DECODER_PARAM_BOOL_SEI_CHECK_HASH, 1);

  const auto push = [&](ByteSpan nal) {
    return nal.size() <= INT_MAX && de265_isOK(de265_push_NAL(context_, nal.data(), int(nal.size()), 0, nullptr));
  };
  // Parameter sets that do not parse: libheif would not have opened such a file.
  if (eachConfigUnit(hevcConfig, push) != ConfigWalk::through) return HevcOutcome::unusual;
  if (!eachDataUnit(itemData, push)) return HevcOutcome::damaged;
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

}  // namespace platform::heif
