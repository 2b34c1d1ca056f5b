/*
 * Decodes an image handle through libheif into packed 8-bit samples, and answers beforehand, from
 * the container's boxes alone, whether its grids would be laid out whole. The check walks the
 * derivations from the primary image and its auxiliaries, with one read budget shared by all the
 * grids. The decode asks for a colour form, judges the outcome, verifies the plane's geometry,
 * then either keeps libheif's image as the sample memory or copies out of it. Neither entry point
 * calls the other, and the decode needs libheif() to have loaded.
 */
#include "platform/image/heif/heif_libheif_decode.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>
#include <memory>
#include <utility>

#include "platform/image/heif/heif_hevc.h"
#include "platform/image/orientation.h"
#include "platform/quiet_stdio.h"

namespace platform::heif {

namespace {

struct OptionsDeleter {
  void operator()(heif_decoding_options* options) const { libheif()->heif_decoding_options_free(options); }
};

// Moves the displayed pixels back to where they are stored: the inverse of the orientation.
void unorient(const std::uint8_t* display, std::int64_t displayStride, int orientation, std::int64_t width,
              std::int64_t height, int components, std::uint8_t* stored) {
  const std::size_t row = static_cast<std::size_t>(width * components);
  if (orientation == 1) {
    for (std::int64_t y = 0; y < height; ++y) std::memcpy(stored + y * std::int64_t(row), display + y * displayStride, row);
    return;
  }
  const auto W = static_cast<std::size_t>(width), H = static_cast<std::size_t>(height);
  const auto bytes = static_cast<std::size_t>(components);
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      const auto [column, line] = platform::uprightPosition(orientation, x, y, W, H);
      std::memcpy(stored + (y * W + x) * bytes, display + static_cast<std::int64_t>(line) * displayStride +
                                                    static_cast<std::int64_t>(column * bytes),
                  bytes);
    }
  }
}

heif_error decodeQuietly(heif_image_handle* handle, heif_image** image, heif_colorspace colorspace,
                         heif_chroma chroma, const heif_decoding_options* options) {
  // libde265 writes some stream errors with stdio, "ERR: ..." even to stdout.
  const platform::QuietStdio quiet;  // libde265 runs only inside this call
  return libheif()->heif_decode_image(handle, image, colorspace, chroma, options);
}

// The outcome of a decode call: damaged data, a refusal, or an image.
int decodeStatus(const heif_error& error, const ImagePointer& image) {
  // Tested before the general error below, which would otherwise report these two codes as BROKEN.
  if (error.code == heif_error_Decoder_plugin_error || error.code == heif_error_Invalid_input) {
    return KORVANE_HEIF_DAMAGED;  // corrupt coded data, tiles missing or cut short
  }
  if (error.code != heif_error_Ok || !image) return KORVANE_HEIF_BROKEN;
  // A zero-length buffer asks only for the number of warnings. An image that came with one is
  // reported as damaged although libheif returned it.
  if (libheif()->heif_image_get_decoding_warnings(image.get(), 0, nullptr, 0) > 0) return KORVANE_HEIF_DAMAGED;
  return KORVANE_HEIF_OK;
}

// The 'ispe' of an item when it has one and every other it has says the same.
std::optional<ImageExtent> soleExtentOf(const MetaRecords& meta, std::uint32_t item) {
  std::optional<ImageExtent> extent;
  for (const Property* property : meta.propertiesOf(item)) {
    if (property->type != fourcc("ispe")) continue;
    const auto stated = parseImageExtent(property->payload);
    // Equal repeats pass: 512 x 512 twice gives 512 x 512, but 512 x 512 with 512 x 256 gives
    // nothing, the same answer as no 'ispe' at all.
    if (!stated || (extent && *extent != *stated)) return std::nullopt;
    extent = stated;
  }
  return extent;
}

// A grid's tiles as libheif places them: of one size and covering the canvas.
bool placedByRule(const KorvaneByteReader& reader, const Container& container, std::uint32_t grid,
                  std::uint64_t& readBudget) {
  const MetaRecords& meta = container.meta;
  const auto derivation = derivationOf(reader, container, grid);
  if (!derivation) return true;  // libheif refuses it itself
  const auto tiles = meta.referencedBy(grid, fourcc("dimg"));
  std::optional<ImageExtent> size;
  for (std::uint32_t tile : tiles) {
    const auto extent = soleExtentOf(meta, tile);
    if (!extent || extent->width <= 0 || extent->height <= 0 || (size && *extent != *size)) return false;
    size = extent;
    for (const Property* property : meta.propertiesOf(tile)) {
      // A crop cuts the tile and a rotation can swap its sides, so the 'ispe' size would no longer
      // describe what is pasted.
      if (property->type == fourcc("clap") || property->type == fourcc("irot")) return false;
    }
    const ItemInfo* info = meta.item(tile);
    if (!info || info->type != fourcc("hvc1")) continue;  // a derived tile: its own rule
    std::vector<std::uint8_t> data;
    if (const ItemLocation* location = meta.location(tile)) {
      data = itemData(reader, container, *location, readBudget);
      // The extra 1 makes empty tiles cost something too, and the minimum keeps the unsigned
      // budget from wrapping: 400 bytes take 401, and a tile larger than what is left brings it to
      // 0, which is refused below.
      readBudget -= std::min<std::uint64_t>(readBudget, data.size() + 1);
    }
    const auto frames = sequenceFrames(hevcConfigOf(meta, tile), data);
    if (readBudget == 0 || frames.empty() ||
        std::any_of(frames.begin(), frames.end(), [&](const ImageExtent& frame) { return frame != *size; })) {
      return false;
    }
  }
  // True here means no objection: a grid without tiles, or with a count other than rows times
  // columns, is not judged by coverage. Otherwise 3 columns of 512 cover a canvas 1500 wide (1536)
  // but not one of 1600.
  if (!size || tiles.size() != std::size_t(derivation->rows) * derivation->columns) return true;
  return std::int64_t(derivation->columns) * size->width >= derivation->width &&
         std::int64_t(derivation->rows) * size->height >= derivation->height;
}

}  // namespace

bool libheifPlacesEveryTile(const KorvaneByteReader& reader, const Container& container) {
  const MetaRecords& meta = container.meta;
  std::vector<std::pair<std::uint32_t, int>> pending = {{container.primary, 0}};
  for (std::uint32_t auxiliary : meta.referencing(container.primary, fourcc("auxl"))) pending.push_back({auxiliary, 0});
  std::uint64_t readBudget = readBudgetOf(reader);
  for (std::size_t visits = 0; !pending.empty(); ++visits) {
    const auto [item, depth] = pending.back();
    pending.pop_back();
    const ItemInfo* info = meta.item(item);
    if (!info || info->type == fourcc("hvc1")) continue;
    // No set of visited items is kept, so these limits are what end a cycle: a grid that names
    // itself as input comes back one level deeper each time and is refused at depth 5. Coded
    // leaves are skipped before this test, though they count as visits.
    if (visits > 4096 || depth > 4) return false;
    if (info->type == fourcc("grid") && !placedByRule(reader, container, item, readBudget)) return false;
    for (std::uint32_t input : meta.referencedBy(item, fourcc("dimg"))) pending.push_back({input, depth + 1});
  }
  return true;
}

int decodeThroughLibheif(heif_image_handle* handle, const StoredFrame& frame, bool cropped, bool gray, bool alpha,
                         KorvaneHeifPixels& pixels, OwnedPixels& owned) {
  // Without a crop the untransformed decode is the stored frame itself; with one,
  // libheif crops and turns, and the turn is undone below.
  const int decodedOrientation = cropped ? frame.orientation : 1;
  const std::unique_ptr<heif_decoding_options, OptionsDeleter> options(libheif()->heif_decoding_options_alloc());
  if (!options) return KORVANE_HEIF_BROKEN;
  options->ignore_transformations = cropped ? 0 : 1;
  // Fields were added to this struct over time, so each is touched only when the version libheif
  // reports says that it exists.
  if (options->version >= 2) options->convert_hdr_to_8bit = 1;
  // Coded data libde265 cannot decode cleanly is an error, not a picture with holes.
  if (options->version >= 3) options->strict_decoding = 1;
  heif_image* decoded = nullptr;
  heif_error error = decodeQuietly(handle, &decoded, gray ? heif_colorspace_monochrome : heif_colorspace_RGB,
                                   gray    ? heif_chroma_monochrome
                                   : alpha ? heif_chroma_interleaved_RGBA
                                           : heif_chroma_interleaved_RGB,
                                   options.get());
  ImagePointer image(decoded);
  // libheif 1.15 turns some monochrome pictures to 8 bits only as RGB (more than 8 bits,
  // or a crop it cannot convert): its three samples are the gray one, which is kept.
  const bool grayThroughRgb =
      gray && ((error.code == heif_error_Unsupported_feature &&
                error.subcode == heif_suberror_Unsupported_color_conversion) ||
               (error.code == heif_error_Ok && image &&
                libheif()->heif_image_get_bits_per_pixel(image.get(), heif_channel_Y) != 8));
  if (grayThroughRgb) {
    image.reset();
    // The first image has just been freed. Were the old pointer kept, a second call that failed
    // without setting it would make image own freed memory.
    decoded = nullptr;
    error = decodeQuietly(handle, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get());
    image.reset(decoded);
  }
  if (const int status = decodeStatus(error, image); status != KORVANE_HEIF_OK) return status;
  const bool premultiplied = alpha && libheif()->heif_image_is_premultiplied_alpha(image.get()) != 0;

  const heif_channel channel = gray && !grayThroughRgb ? heif_channel_Y : heif_channel_interleaved;
  const int components = gray ? 1 : alpha ? 4 : 3;
  const int decodedComponents = grayThroughRgb ? 3 : components;
  // A cropped 4000 x 3000 frame with orientation 6 arrives from libheif as 3000 x 4000; without a
  // crop nothing was turned and the sizes are the frame's own.
  const std::int64_t displayWidth = swapsAxes(decodedOrientation) ? frame.height : frame.width;
  const std::int64_t displayHeight = swapsAxes(decodedOrientation) ? frame.width : frame.height;
  int stride = 0;
  const std::uint8_t* plane = libheif()->heif_image_get_plane_readonly(image.get(), channel, &stride);
  // The copies below rely on these sizes. For an interleaved channel libheif counts the bits of
  // the whole pixel, hence 24 for RGB and 32 for RGBA.
  if (!plane || libheif()->heif_image_get_width(image.get(), channel) != displayWidth ||
      libheif()->heif_image_get_height(image.get(), channel) != displayHeight ||
      libheif()->heif_image_get_bits_per_pixel(image.get(), channel) != 8 * decodedComponents ||
      stride < displayWidth * decodedComponents) {
    return KORVANE_HEIF_BROKEN;
  }
  std::vector<std::uint8_t> grayPlane;
  if (grayThroughRgb) {
    grayPlane.resize(static_cast<std::size_t>(displayWidth * displayHeight));
    for (std::int64_t y = 0; y < displayHeight; ++y) {
      const std::uint8_t* row = plane + y * stride;
      for (std::int64_t x = 0; x < displayWidth; ++x) grayPlane[std::size_t(y * displayWidth + x)] = row[x * 3 + 1];
    }
    // From here plane points into a local vector, so the samples must be copied before returning;
    // that is why grayThroughRgb forces the copy below.
    plane = grayPlane.data();
    stride = static_cast<int>(displayWidth);
  }

  const int undo = pixels.upright ? 1 : decodedOrientation;
  const std::uint8_t* samples = plane;
  if (pixels.allocate || grayThroughRgb || undo != 1 || stride != displayWidth * components) {
    std::uint8_t* moved = sampleMemory(pixels, owned, static_cast<std::size_t>(frame.width * frame.height * components));
    if (!moved) return KORVANE_HEIF_TOO_LARGE;
    // With nothing to undo, the rows keep the displayed shape and only the padding goes. Both
    // shapes hold the same number of pixels, so one buffer size serves either.
    unorient(plane, stride, undo, undo == 1 ? displayWidth : frame.width, undo == 1 ? displayHeight : frame.height,
             components, moved);
    samples = moved;
  } else {
    owned.image = std::move(image);  // already upright and packed: no copy
  }
  // For a crop with orientation 6 this is 6 when the caller wanted upright samples and 1 when the
  // turn was undone. Without a crop it is 1 even if upright was asked for, as nothing was turned.
  pixels.appliedOrientation = undo == 1 ? decodedOrientation : 1;
  pixels.components = components;
  pixels.premultipliedAlpha = premultiplied ? 1 : 0;
  pixels.samples = const_cast<std::uint8_t*>(samples);
  return KORVANE_HEIF_OK;
}

}  // namespace platform::heif
