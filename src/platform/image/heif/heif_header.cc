/*
 * Fills the caller's header record for a file's primary image without decoding it. The file is
 * opened with coded data shielded. The item count and auxiliary kinds are then taken from the box
 * records, before the open status is acted on. From there the handle in OpenedFile is the switch:
 * null means the records gave frame and colour, otherwise libheif is asked for colour, bit depth,
 * alpha and depth. Profiles are passed around as spans into the container's meta payload, so the
 * OpenedFile must outlive their use.
 */
#include "platform/image/heif/heif_header.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/endian.h"
#include "platform/image/heif/heif_boxes.h"
#include "platform/image/heif/heif_file.h"

namespace platform::heif {

namespace {

// A longer Exif item is not refused: itemData returns only its first 1048576 bytes.
constexpr std::uint64_t maxExifBytes = 1u << 20;

// The first located Exif item that refers to the primary image decides, even if it yields no
// density; later ones are not tried. Its bytes come from the caller's reader or 'idat', not
// through the shielded view.
ExifDensity densityOf(const KorvaneByteReader& reader, const Container& container) {
  for (std::uint32_t id : container.meta.referencing(container.primary, fourcc("cdsc"))) {
    const ItemInfo* info = container.meta.item(id);
    const ItemLocation* location = container.meta.location(id);
    if (!info || info->type != fourcc("Exif") || !location) continue;
    return exifDensity(itemData(reader, container, *location, maxExifBytes));
  }
  return {};
}

bool hasDisparityRepresentation(const Libheif& lib, const heif_image_handle* handle) {
  const int count = lib.heif_image_handle_get_number_of_depth_images(handle);
  if (count <= 0) return false;
  std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
  // Fewer IDs may be listed than were counted, so the loop runs to this result and not to the
  // vector's size.
  const int listed = lib.heif_image_handle_get_list_of_depth_image_IDs(handle, ids.data(), count);
  for (int i = 0; i < listed; ++i) {
    const heif_depth_representation_info* info = nullptr;
    if (!lib.heif_image_handle_get_depth_image_representation_info(handle, ids[i], &info) || !info) continue;
    // Copied out first, because the info is freed before the type is tested.
    const auto type = info->depth_representation_type;
    lib.heif_depth_representation_info_free(info);
    if (type == heif_depth_representation_type_uniform_disparity ||
        type == heif_depth_representation_type_nonuniform_disparity) {
      return true;
    }
  }
  return false;
}

// The colour libheif hands out for the primary image, as the decode will report it,
// with its ICC profile found among the file's 'colr' boxes. Nothing when libheif's
// profile is in none of them: the header then leaves the colour to the pixels.
std::optional<ColourBoxes> libheifColourOf(const Container& container, const heif_image_handle* handle) {
  const Libheif& lib = *libheif();
  ColourBoxes colour;
  if (const std::size_t size = lib.heif_image_handle_get_raw_color_profile_size(handle); size > 0) {
    std::vector<std::uint8_t> icc(size);
    if (lib.heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok) return std::nullopt;
    const auto box = std::find_if(container.meta.properties.begin(), container.meta.properties.end(),
                                  [&](const Property& property) {
                                    const ByteSpan p = property.payload;
                                    // A 'colr' payload is a 4-byte type and then the profile, so a
                                    // 560-byte profile can match only a 564-byte payload. The size
                                    // test must come first: it keeps the type read and the
                                    // comparison in bounds.
                                    return property.type == fourcc("colr") && p.size() == size + 4 &&
                                           (base::bigEndian32(p.data()) == fourcc("prof") ||
                                            base::bigEndian32(p.data()) == fourcc("rICC")) &&
                                           std::equal(icc.begin(), icc.end(), p.begin() + 4);
                                  });
    if (box == container.meta.properties.end()) return std::nullopt;
    // Points at the box's bytes, not at the local copy, which dies here and has no place in the
    // file.
    colour.icc = box->payload.subspan(4);
  }
  heif_color_profile_nclx* nclx = nullptr;
  const heif_error error = lib.heif_image_handle_get_nclx_color_profile(handle, &nclx);
  if (error.code == heif_error_Ok && nclx) {
    colour.hasNclx = true;
    colour.primaries = nclx->color_primaries;
    colour.transfer = nclx->transfer_characteristics;
  }
  // Freed whatever the error: libheif 1.15 hands out the profile also when it refuses its primaries.
  if (nclx) lib.heif_nclx_color_profile_free(nclx);
  return colour;
}

}  // namespace

int readHeader(const KorvaneByteReader* reader, KorvaneHeifHeader* header) {
  if (!reader || !reader->readAt || !header) return KORVANE_HEIF_BROKEN;
  *header = {};
  OpenedFile file;
  const int status = openFile(*reader, /*shieldCodedData=*/true, file);
  const Container& container = file.container;
  using platform::Auxiliary;
  // Count and auxiliary data come from the boxes alone, so the refusals they decide
  // hold even for a file libheif refuses.
  platform::AuxiliarySet kinds;
  // Set before the decoder configuration is parsed, so a file refused at that step or later still
  // reports these two fields.
  if (file.containerRead) {
    kinds = auxiliaryKindsOf(container.meta, container.primary);
    if (std::any_of(container.meta.items.begin(), container.meta.items.end(),
                    [](const ItemInfo& item) { return item.type == fourcc("tmap"); }))
      kinds.add(Auxiliary::isoGainMap);
    header->imageCount = visibleImageCount(container.meta);
    header->auxiliary = kinds.bits();
  }
  // On failure the header keeps the count and kinds, if they were read, and is otherwise as reset.
  if (status != KORVANE_HEIF_OK) return status;
  const StoredFrame* frame = &file.frame;
  const HevcConfig* config = &file.config;
  int bits = config->lumaBits;
  // Without a handle the records answered: the primary image has no alpha or depth image.
  if (const heif_image_handle* handle = file.handle.get()) {
    const Libheif& lib = *libheif();
    if (const int libheifBits = lib.heif_image_handle_get_luma_bits_per_pixel(handle); libheifBits > 0) {
      bits = libheifBits;
    }
    if (lib.heif_image_handle_has_depth_image(handle)) kinds.add(Auxiliary::depth);
    if (kinds.has(Auxiliary::depth) && hasDisparityRepresentation(lib, handle)) kinds.add(Auxiliary::disparity);
    if (lib.heif_image_handle_has_alpha_channel(handle)) kinds.add(Auxiliary::alpha);
  }
  // The records' colour always counts as declared, even with neither profile nor nclx; only
  // libheif's answer can be missing.
  const auto declared = file.handle ? libheifColourOf(container, file.handle.get()) : file.colour;
  if (declared) {
    const ColourBoxes& colour = *declared;
    header->colourDeclared = 1;
    if (!colour.icc.empty()) {
      // The span's distance into the payload plus the payload's place in the file: a profile 40
      // bytes into a payload at 100 lies at 140.
      header->iccOffset = container.metaPayloadOffset + std::uint64_t(colour.icc.data() - container.metaPayload.data());
      header->iccSize = colour.icc.size();
    }
    header->hasNclx = colour.hasNclx ? 1 : 0;
    header->nclxPrimaries = colour.primaries;
    header->nclxTransfer = colour.transfer;
  }
  // Written again because libheif may have added kinds since the first time.
  header->auxiliary = kinds.bits();
  // The size is the one before rotation or mirroring, and the orientation goes with it: where
  // libheif reports 3000 by 4000 for orientation 6, this is 4000 by 3000.
  header->width = frame->width;
  header->height = frame->height;
  header->bitsPerComponent = bits;
  header->hasAlpha = kinds.has(Auxiliary::alpha);
  header->monochrome = config->chromaFormat == 0;
  header->orientation = frame->orientation;
  const ExifDensity density = densityOf(*reader, container);
  header->dpiWidth = density.x;
  header->dpiHeight = density.y;
  return KORVANE_HEIF_OK;
}

}  // namespace platform::heif
