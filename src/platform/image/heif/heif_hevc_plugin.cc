/*
 * Adapts HevcDecoder to the table of C callbacks through which libheif drives a decoder. Pushed
 * data gathers in a per-decoder buffer, and nothing is decoded until decodeImage hands that whole
 * buffer to HevcDecoder. Each picture taken there is copied into a heif_image by toImage, and
 * ownership passes to libheif only on success. Failures travel as heif_error values, and libheif's
 * own functions are reached through the table that libheif() returns.
 */
#include "platform/image/heif/heif_hevc_plugin.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/image/heif/heif_hevc.h"
#include "platform/image/heif/heif_libheif.h"

namespace platform::heif {

namespace {

// Above the priority of libheif's libde265 plugin, 100.
constexpr int pluginPriority = 200;

// The state behind libheif's opaque decoder pointer: newDecoder allocates it and freeDecoder
// deletes it, so the casts in between must name this exact type.
struct PluginDecoder {
  std::vector<std::uint8_t> units;  // each after a 4-byte big-endian length
  bool strict = false;
};

heif_error success() { return {heif_error_Ok, heif_suberror_Unspecified, "Success"}; }

heif_error endOfData() { return {heif_error_Decoder_plugin_error, heif_suberror_End_of_data, ""}; }

const char* pluginName() { return "korvane HEVC decoder over libde265"; }

// Zero tells libheif that this plugin cannot decode the format.
int supportsFormat(heif_compression_format format) { return format == heif_compression_HEVC ? pluginPriority : 0; }

heif_error newDecoder(void** decoder) {
  *decoder = new (std::nothrow) PluginDecoder;
  if (!*decoder) return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
  return success();
}

void freeDecoder(void* decoder) { delete static_cast<PluginDecoder*>(decoder); }

void setStrictDecoding(void* decoder, int strict) { static_cast<PluginDecoder*>(decoder)->strict = strict != 0; }

// Walks the length prefixes of the whole buffer before storing any of it, so a refused push leaves
// the units gathered earlier unchanged. Successive pushes append. For example, a prefix of 5
// followed by only 3 bytes (size 7) fails, since 5 > 7 - 4.
heif_error pushData(void* decoder, const void* data, size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // A unit cut short is refused here, as libheif's own plugin refuses it.
  for (std::size_t at = 0; at < size;) {
    if (size - at < 4) return endOfData();
    const std::size_t length = (std::size_t(bytes[at]) << 24) | (std::size_t(bytes[at + 1]) << 16) |
                               (std::size_t(bytes[at + 2]) << 8) | std::size_t(bytes[at + 3]);
    at += 4;
    // Compared with the bytes left rather than as at + length, which could wrap where size_t has
    // 32 bits; at never exceeds size here, so the subtraction cannot wrap.
    if (length > size - at) return endOfData();
    at += length;
  }
  auto& units = static_cast<PluginDecoder*>(decoder)->units;
  units.insert(units.end(), bytes, bytes + size);
  return success();
}

// Releases through the loaded function table, because the library is opened at run time.
struct ImageDeleter {
  void operator()(heif_image* image) const { libheif()->heif_image_release(image); }
};
using Image = std::unique_ptr<heif_image, ImageDeleter>;

struct NclxDeleter {
  void operator()(heif_color_profile_nclx* nclx) const { libheif()->heif_nclx_color_profile_free(nclx); }
};

// The picture as libheif's own plugin hands it over: its planes copied into a new image,
// then the stream's colour, each value libheif does not know a warning (an error when
// decoding strictly).
heif_error toImage(const HevcPicture& picture, bool strict, Image& image) {
  const Libheif& lib = *libheif();
  const bool mono = picture.chromaFormat == 0;
  heif_image* created = nullptr;
  // The cast relies on heif_chroma numbering its planar formats as chromaFormat does, 0 for
  // monochrome to 3 for 4:4:4.
  heif_error error = lib.heif_image_create(picture.width, picture.height,
                                           mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                                           heif_chroma(picture.chromaFormat), &created);
  if (error.code != heif_error_Ok) return error;
  // Owned from here on, so the early returns below do not leak it.
  image.reset(created);
  if (picture.bitsPerSample == 0) {
    return {heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion,
            "Channels with different number of bits per pixel are not supported"};
  }
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  // Rounds up to whole bytes: 8 bits take 1 byte, 10 bits take 2.
  const int bytesPerSample = (picture.bitsPerSample + 7) / 8;
  for (int c = 0; c < (mono ? 1 : 3); ++c) {
    const int width = picture.planeWidths[c], height = picture.planeHeights[c];
    if (width <= 0 || height <= 0) return {heif_error_Decoder_plugin_error, heif_suberror_Invalid_image_size, ""};
    error = lib.heif_image_add_plane(image.get(), channels[c], width, height, picture.bitsPerSample);
    if (error.code != heif_error_Ok) return error;
    int stride = 0;
    std::uint8_t* plane = lib.heif_image_get_plane(image.get(), channels[c], &stride);
    if (!plane) return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, ""};
    // Copied row by row because the two strides may differ; only the samples are copied, not the
    // padding.
    for (int y = 0; y < height; ++y) {
      std::memcpy(plane + std::ptrdiff_t(y) * stride, picture.planes[c] + std::ptrdiff_t(y) * picture.strides[c],
                  std::size_t(width) * std::size_t(bytesPerSample));
    }
  }
  const std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(lib.heif_nclx_color_profile_alloc());
  if (!nclx) return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, ""};
  const heif_error stated[] = {
      lib.heif_nclx_color_profile_set_color_primaries(nclx.get(), std::uint16_t(picture.signal.primaries)),
      lib.heif_nclx_color_profile_set_transfer_characteristics(nclx.get(), std::uint16_t(picture.signal.transfer)),
      lib.heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), std::uint16_t(picture.signal.matrix))};
  // When strict, the first refused value in the order primaries, transfer, matrix ends the
  // conversion.
  for (const heif_error& value : stated) {
    if (value.code == heif_error_Ok) continue;
    if (strict) return value;
    lib.heif_image_add_decoding_warning(image.get(), value);
  }
  nclx->full_range_flag = picture.signal.fullRange ? 1 : 0;
  return lib.heif_image_set_nclx_color_profile(image.get(), nclx.get());
}

heif_error decodeImage(void* decoder, heif_image** out) {
  *out = nullptr;
  const PluginDecoder& state = *static_cast<PluginDecoder*>(decoder);
  Image image;
  heif_error error = success();
  HevcDecoder hevc;
  const HevcOutcome outcome = hevc.decodeStream(state.units, [&](const HevcPicture& picture) {
    // Drops the previous picture first, so a failed conversion cannot leave an older image behind.
    image.reset();
    error = toImage(picture, state.strict, image);
    return error.code == heif_error_Ok;
  });
  // Tested first, so damage overrides an image already converted. An unusual outcome is no failure
  // in itself: the checks below decide by the last conversion's error and whether an image exists.
  if (outcome == HevcOutcome::damaged) {
    return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, "the picture was not decoded whole"};
  }
  if (error.code != heif_error_Ok) return error;
  if (!image) return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, ""};
  *out = image.release();
  return success();
}

// Filled by position, so the order must match libheif's struct. It opens with the plugin interface
// version, which must cover the last two fields; the null entries are the optional init and deinit
// hooks.
const heif_decoder_plugin plugin = {
    3,           pluginName, nullptr,           nullptr,           supportsFormat,   newDecoder,
    freeDecoder, pushData,   decodeImage,       setStrictDecoding, "korvane-hevc",
};

}  // namespace

const heif_decoder_plugin* hevcDecoderPlugin() { return &plugin; }

}  // namespace platform::heif
