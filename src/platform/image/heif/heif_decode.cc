#include "platform/image/heif/heif_decode.h"

#include <algorithm>
#include <optional>

#include "platform/image/heif/heif_decode_work.h"
#include "platform/image/heif/heif_direct_decode.h"
#include "platform/image/heif/heif_libheif_decode.h"
#include "platform/image/heif/heif_pixels.h"

namespace platform::heif {

namespace {

struct NclxDeleter {
  void operator()(heif_color_profile_nclx* nclx) const { libheif()->heif_nclx_color_profile_free(nclx); }
};

// The colour libheif hands out for the primary image.
void libheifColour(const heif_image_handle* handle, KorvaneHeifPixels& pixels, OwnedPixels& owned) {
  const Libheif& lib = *libheif();
  const std::size_t iccSize = lib.heif_image_handle_get_raw_color_profile_size(handle);
  if (iccSize > 0) {
    owned.icc.resize(iccSize);
    if (lib.heif_image_handle_get_raw_color_profile(handle, owned.icc.data()).code != heif_error_Ok) owned.icc.clear();
  }
  heif_color_profile_nclx* returnedNclx = nullptr;
  const heif_error nclxError = lib.heif_image_handle_get_nclx_color_profile(handle, &returnedNclx);
  // Owned whatever the error: libheif 1.15 hands out the profile also when it refuses its primaries.
  const std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(returnedNclx);
  if (nclxError.code == heif_error_Ok && nclx) {
    pixels.hasNclx = 1;
    pixels.nclxPrimaries = nclx->color_primaries;
    pixels.nclxTransfer = nclx->transfer_characteristics;
    pixels.nclxMatrix = nclx->matrix_coefficients;
    pixels.nclxFullRange = nclx->full_range_flag;
  }
}

// The same from the records, for a file they answered alone.
void colourFromBoxes(const ColourBoxes& colour, KorvaneHeifPixels& pixels, OwnedPixels& owned) {
  owned.icc.assign(colour.icc.begin(), colour.icc.end());
  if (!colour.hasNclx) return;
  pixels.hasNclx = 1;
  pixels.nclxPrimaries = colour.primaries;
  pixels.nclxTransfer = colour.transfer;
  pixels.nclxMatrix = colour.matrix;
  pixels.nclxFullRange = colour.fullRange ? 1 : 0;
}

}  // namespace

int decodePrimary(const KorvaneByteReader* reader, int64_t maxPixels, KorvaneHeifPixels* pixels) {
  if (!pixels) return KORVANE_HEIF_BROKEN;
  // Cleared first, but for the caller's memory: the caller releases the record after any failure.
  const auto allocate = pixels->allocate;
  void* const allocateContext = pixels->allocateContext;
  const int32_t threads = pixels->threads;
  const int32_t upright = pixels->upright;
  *pixels = {};
  pixels->allocate = allocate;
  pixels->allocateContext = allocateContext;
  pixels->threads = threads;
  pixels->upright = upright;
  pixels->appliedOrientation = 1;
  if (!reader || !reader->readAt) return KORVANE_HEIF_BROKEN;
  OpenedFile file;
  if (int status = openFile(*reader, /*shieldCodedData=*/false, file); status != KORVANE_HEIF_OK) return status;
  const Container& container = file.container;
  const StoredFrame* frame = &file.frame;
  const HevcConfig* config = &file.config;
  if (maxPixels <= 0 || frame->width > maxPixels / frame->height) return KORVANE_HEIF_TOO_LARGE;
  if (tooMuchDecodeWork(*reader, container, maxPixels)) return KORVANE_HEIF_TOO_LARGE;

  // An image with alpha comes as RGBA, laid over white by the caller: stripping the
  // alpha would leave what the transparent pixels happen to hold. Without a handle the
  // records answered: no alpha image.
  const bool alpha = file.handle && libheif()->heif_image_handle_has_alpha_channel(file.handle.get()) != 0;
  const bool gray = config->chromaFormat == 0 && !alpha;
  // libheif applies 'clap', 'irot' and 'imir' together or none of them: a crop is
  // libheif's to decode, but for one the records answered (a top-left crop, which the
  // module's own path converts the stored frame from).
  const auto primaryProperties = container.meta.propertiesOf(container.primary);
  const bool cropped = std::any_of(primaryProperties.begin(), primaryProperties.end(),
                                   [](const Property* property) { return property->type == fourcc("clap"); });

  auto owned = std::make_unique<OwnedPixels>();
  std::optional<int> status;
  if (!alpha && (!cropped || !file.handle)) {
    const auto bytes = static_cast<std::size_t>(frame->width) * static_cast<std::size_t>(frame->height) * 3;
    std::uint8_t* samples = nullptr;
    const int turn = pixels->upright ? frame->orientation : 1;
    status = decodeDirectly(*reader, container, *frame, turn, pixels->threads,
                            [&] { return samples = sampleMemory(*pixels, *owned, bytes); });
    if (status == KORVANE_HEIF_OK) {
      pixels->appliedOrientation = turn;
      pixels->components = 3;
      pixels->samples = samples;
    }
  }
  if (!status) {
    if (!libheifPlacesEveryTile(*reader, container)) return KORVANE_HEIF_DAMAGED;
    if (int opened = openWithLibheif(*reader, file); opened != KORVANE_HEIF_OK) return opened;
    status = decodeThroughLibheif(file.handle.get(), *frame, cropped, gray, alpha, *pixels, *owned);
  }
  if (*status != KORVANE_HEIF_OK) return *status;
  if (file.handle) {
    libheifColour(file.handle.get(), *pixels, *owned);
  } else {
    colourFromBoxes(file.colour, *pixels, *owned);
  }

  const bool swapped = swapsAxes(pixels->appliedOrientation);
  pixels->width = swapped ? frame->height : frame->width;
  pixels->height = swapped ? frame->width : frame->height;
  pixels->icc = owned->icc.empty() ? nullptr : owned->icc.data();
  pixels->iccSize = owned->icc.size();
  pixels->internal = owned.release();
  return KORVANE_HEIF_OK;
}

void releasePixels(KorvaneHeifPixels* pixels) {
  if (!pixels) return;
  delete static_cast<OwnedPixels*>(pixels->internal);
  *pixels = {};
}

}  // namespace platform::heif
