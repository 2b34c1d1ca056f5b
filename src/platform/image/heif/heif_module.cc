// korvane-heif.so: the HEIC table of heif_module.h over libheif 1.15.
//
// Opening a file scans its top-level boxes through the caller's reader, loads 'ftyp',
// 'meta' and other small boxes, and parses the meta records itself (heif_boxes.h).
// libheif then parses the same file through a view that serves the loaded boxes from
// memory. For the header, the view answers zeros for everything else: libheif 1.15
// reads every item's data while parsing, and the header must not read coded data.
// Decoding lets the view read the real bytes. Plain single pictures and grids are then
// decoded by libde265 directly (heif_hevc.h) and converted as libheif converts them
// (heif_rgb.h); everything else by libheif.
#include <libheif/heif.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <initializer_list>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/image/heif/heif_boxes.h"
#include "platform/image/heif/heif_hevc.h"
#include "platform/image/heif/heif_module.h"
#include "platform/image/heif/heif_rgb.h"
#include "platform/image/orientation.h"
#include "platform/quiet_stdio.h"

namespace korvane::heif {
namespace {

// Explicit limits, set before anything is read. Real files stay far below them.
constexpr std::uint64_t maxMetaBytes = 16u << 20;
constexpr std::uint64_t maxLoadedBoxBytes = 1u << 20;  // other top-level boxes, e.g. 'ftyp'
constexpr std::size_t maxTopLevelBoxes = 1024;
constexpr std::uint64_t maxExifBytes = 1u << 20;
constexpr std::uint64_t boxHeaderBytes = 16;
constexpr std::uint64_t maxDescriptorBytes = 4096;
constexpr std::size_t maxDescriptorRegions = 64;
// Bytes served to libheif beyond twice the file size: item extents that overlap again
// and again would otherwise make parsing quadratic (libheif 1.15 reads each item).
constexpr std::uint64_t readAllowanceBytes = 16u << 20;
constexpr std::int32_t maxDecodeThreads = 16;
// Decoding work beyond the output frame: grid tiles overhang it, alpha is decoded too.
constexpr std::int64_t decodeSlackPixels = 16 << 20;

struct Region {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// The file as libheif reads it: loaded regions from memory, the rest from the caller's
// reader, or zeros when coded data must stay unread.
class FileView {
 public:
  FileView(const KorvaneByteReader& reader, const std::vector<Region>& regions, bool shieldCodedData)
      : reader_(reader),
        regions_(regions),
        shield_(shieldCodedData),
        budget_(reader.size > (UINT64_MAX - readAllowanceBytes) / 2 ? UINT64_MAX
                                                                    : 2 * reader.size + readAllowanceBytes) {}

  std::uint64_t size() const { return reader_.size; }

  bool read(std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
    if (offset > size() || length > size() - offset) return false;
    while (length > 0) {
      // The last region starting at or before offset.
      auto next = std::upper_bound(regions_.begin(), regions_.end(), offset,
                                   [](std::uint64_t value, const Region& region) { return value < region.offset; });
      if (next != regions_.begin()) {
        const Region& region = *std::prev(next);
        if (offset - region.offset < region.bytes.size()) {
          const std::uint64_t start = offset - region.offset;
          const std::uint64_t count = std::min<std::uint64_t>(length, region.bytes.size() - start);
          std::memcpy(out, region.bytes.data() + start, count);
          out += count;
          offset += count;
          length -= count;
          continue;
        }
      }
      const std::uint64_t gapEnd = next == regions_.end() ? size() : next->offset;
      const std::uint64_t count = std::min<std::uint64_t>(length, gapEnd - offset);
      if (count > budget_) return false;
      budget_ -= count;
      if (shield_) {
        std::memset(out, 0, count);
      } else if (reader_.readAt(reader_.context, offset, out, count) != 0) {
        return false;
      }
      out += count;
      offset += count;
      length -= count;
    }
    return true;
  }

  std::int64_t position = 0;

 private:
  const KorvaneByteReader& reader_;
  const std::vector<Region>& regions_;
  bool shield_;
  std::uint64_t budget_;
};

int64_t viewPosition(void* userdata) { return static_cast<FileView*>(userdata)->position; }

int viewRead(void* data, size_t size, void* userdata) {
  auto* view = static_cast<FileView*>(userdata);
  if (view->position < 0 || !view->read(std::uint64_t(view->position), static_cast<std::uint8_t*>(data), size)) {
    return 1;
  }
  view->position += static_cast<std::int64_t>(size);
  return 0;
}

int viewSeek(int64_t position, void* userdata) {
  auto* view = static_cast<FileView*>(userdata);
  if (position < 0 || std::uint64_t(position) > view->size()) return 1;
  view->position = position;
  return 0;
}

heif_reader_grow_status viewWaitForSize(int64_t target, void* userdata) {
  auto* view = static_cast<FileView*>(userdata);
  return target >= 0 && std::uint64_t(target) <= view->size() ? heif_reader_grow_status_size_reached
                                                               : heif_reader_grow_status_size_beyond_eof;
}

const heif_reader viewReader = {1, viewPosition, viewRead, viewSeek, viewWaitForSize};

bool isHeifBrand(std::uint32_t brand) {
  switch (brand) {
    case fourcc("mif1"): case fourcc("mif2"): case fourcc("msf1"): case fourcc("heic"): case fourcc("heix"):
    case fourcc("heim"): case fourcc("heis"): case fourcc("hevc"): case fourcc("hevx"): case fourcc("hevm"):
    case fourcc("hevs"):
      return true;
    default:
      return false;
  }
}

// What the module knows of a file before libheif sees it.
struct Container {
  std::vector<Region> regions;     // sorted and disjoint: what the view serves from memory
  std::vector<std::uint8_t> metaPayload;
  MetaRecords meta;                // spans into metaPayload
  std::uint32_t primary = 0;
  std::uint32_t codedItem = 0;
};

bool readExactly(const KorvaneByteReader& reader, std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
  if (offset > reader.size || length > reader.size - offset) return false;
  return length == 0 || reader.readAt(reader.context, offset, out, length) == 0;
}

// Grid and overlay items keep a few bytes of layout in 'mdat'; libheif needs them
// for the header, so they are loaded like the boxes (they are not coded data).
bool loadDescriptors(const KorvaneByteReader& reader, Container& container) {
  std::size_t loaded = 0;
  for (const ItemInfo& item : container.meta.items) {
    if (item.type != fourcc("grid") && item.type != fourcc("iovl")) continue;
    const ItemLocation* location = container.meta.location(item.id);
    if (!location || location->constructionMethod != 0) continue;
    for (const Extent& extent : location->extents) {
      if (loaded >= maxDescriptorRegions) break;
      if (location->baseOffset > reader.size || extent.offset > reader.size - location->baseOffset) continue;
      const std::uint64_t start = location->baseOffset + extent.offset;
      if (extent.length == 0 || extent.length > maxDescriptorBytes || extent.length > reader.size - start) continue;
      const std::uint64_t end = start + extent.length;
      const bool overlaps = std::any_of(container.regions.begin(), container.regions.end(), [&](const Region& r) {
        return start < r.offset + r.bytes.size() && r.offset < end;
      });
      if (overlaps) continue;
      Region region{start, std::vector<std::uint8_t>(extent.length)};
      if (!readExactly(reader, start, region.bytes.data(), extent.length)) return false;
      container.regions.push_back(std::move(region));
      ++loaded;
    }
  }
  std::sort(container.regions.begin(), container.regions.end(),
            [](const Region& a, const Region& b) { return a.offset < b.offset; });
  return true;
}

int openContainer(const KorvaneByteReader& reader, Container& container) {
  std::uint64_t offset = 0;
  std::optional<FileType> fileType;
  int metaBoxes = 0;
  while (reader.size - offset >= 8) {
    const bool first = offset == 0;
    if (container.regions.size() >= maxTopLevelBoxes) return KORVANE_HEIF_BROKEN;
    // The 64-bit size follows only when the 32-bit one is 1: never read into a payload.
    std::uint8_t header[boxHeaderBytes];
    std::uint64_t headerLength = 8;
    if (!readExactly(reader, offset, header, headerLength)) return KORVANE_HEIF_BROKEN;
    if (header[0] == 0 && header[1] == 0 && header[2] == 0 && header[3] == 1 && reader.size - offset >= 16) {
      headerLength = 16;
      if (!readExactly(reader, offset + 8, header + 8, 8)) return KORVANE_HEIF_BROKEN;
    }
    auto box = readBoxHeader(ByteSpan(header, headerLength), offset, reader.size);
    // A file starts with 'ftyp'; one that does but is cut short or malformed is broken.
    if (first && std::memcmp(header + 4, "ftyp", 4) != 0) return KORVANE_HEIF_NOT_HEIF;
    if (!box) return KORVANE_HEIF_BROKEN;

    // Coded data ('mdat') and large unknown boxes are never loaded: their header is.
    std::uint64_t loaded = box->headerSize;
    if (box->type == fourcc("meta")) {
      if (box->size > maxMetaBytes) return KORVANE_HEIF_BROKEN;
      loaded = box->size;
      ++metaBoxes;
    } else if (box->type != fourcc("mdat") && box->size <= maxLoadedBoxBytes) {
      loaded = box->size;
    }
    Region region{offset, std::vector<std::uint8_t>(loaded)};
    if (!readExactly(reader, offset, region.bytes.data(), loaded)) return KORVANE_HEIF_BROKEN;
    container.regions.push_back(std::move(region));
    const Region& stored = container.regions.back();
    if (box->type == fourcc("ftyp") && !fileType) {
      if (loaded < box->size) return KORVANE_HEIF_BROKEN;
      fileType = parseFileType(ByteSpan(stored.bytes).subspan(box->headerSize));
      if (!fileType) return first ? KORVANE_HEIF_NOT_HEIF : KORVANE_HEIF_BROKEN;
    }
    if (box->type == fourcc("meta")) {
      container.metaPayload.assign(stored.bytes.begin() + box->headerSize, stored.bytes.end());
    }
    offset += box->size;
  }
  if (!fileType) return KORVANE_HEIF_NOT_HEIF;
  if (fileType->majorBrand == fourcc("avif") || fileType->majorBrand == fourcc("avis")) return KORVANE_HEIF_NOT_HEIF;
  if (!isHeifBrand(fileType->majorBrand) &&
      std::none_of(fileType->compatibleBrands.begin(), fileType->compatibleBrands.end(), isHeifBrand)) {
    return KORVANE_HEIF_NOT_HEIF;
  }
  if (metaBoxes != 1) return KORVANE_HEIF_BROKEN;

  auto meta = parseMeta(container.metaPayload);
  if (!meta || !meta->primary || !meta->item(*meta->primary)) return KORVANE_HEIF_BROKEN;
  container.meta = std::move(*meta);
  container.primary = *container.meta.primary;
  auto coded = codedItemOf(container.meta, container.primary);
  if (!coded) return KORVANE_HEIF_BROKEN;
  container.codedItem = *coded;
  // A HEIF of AV1 (or any other coding) is not a HEIC.
  if (container.meta.item(*coded)->type != fourcc("hvc1")) return KORVANE_HEIF_NOT_HEIF;
  return loadDescriptors(reader, container) ? KORVANE_HEIF_OK : KORVANE_HEIF_BROKEN;
}

struct ContextDeleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageDeleter {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
struct NclxDeleter {
  void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};
using ContextPointer = std::unique_ptr<heif_context, ContextDeleter>;
using HandlePointer = std::unique_ptr<heif_image_handle, HandleDeleter>;
using ImagePointer = std::unique_ptr<heif_image, ImageDeleter>;

// libheif's view of the same file: the context and the primary image's handle.
struct Parsed {
  ContextPointer context;
  HandlePointer handle;
};

std::optional<Parsed> parseWithLibheif(FileView& view) {
  Parsed parsed;
  parsed.context.reset(heif_context_alloc());
  if (!parsed.context) return std::nullopt;
  if (heif_context_read_from_reader(parsed.context.get(), &viewReader, &view, nullptr).code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* handle = nullptr;
  if (heif_context_get_primary_image_handle(parsed.context.get(), &handle).code != heif_error_Ok || !handle) {
    return std::nullopt;
  }
  parsed.handle.reset(handle);
  return parsed;
}

bool swapsAxes(int orientation) { return orientation >= 5; }

// The frame after 'clap', before irot/imir: libheif reports it with all transforms applied.
struct StoredFrame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int orientation = 1;
};

std::optional<StoredFrame> storedFrameOf(const Container& container, const heif_image_handle* handle) {
  StoredFrame frame;
  frame.orientation = orientationOf(container.meta, container.primary);
  const std::int64_t width = heif_image_handle_get_width(handle);
  const std::int64_t height = heif_image_handle_get_height(handle);
  if (width <= 0 || height <= 0) return std::nullopt;
  frame.width = swapsAxes(frame.orientation) ? height : width;
  frame.height = swapsAxes(frame.orientation) ? width : height;
  return frame;
}

std::optional<HevcConfig> hevcConfigOf(const Container& container) {
  for (const Property* property : container.meta.propertiesOf(container.codedItem)) {
    if (property->type == fourcc("hvcC")) return parseHevcConfig(property->payload);
  }
  return std::nullopt;
}

// The file as both readers see it: our box records and libheif's parse of the same
// bytes, with the primary image's stored frame and coding. Filled in place: libheif
// reads through the view for as long as its context lives.
struct OpenedFile {
  Container container;
  bool containerRead = false;  // the box records are there, whatever libheif made of them
  std::unique_ptr<FileView> view;
  Parsed parsed;
  StoredFrame frame;
  HevcConfig config;
};

// libheif 1.15 refuses whole files over auxiliary references it cannot follow (several
// targets for one auxiliary image, as current phones write). Decoding the primary image
// needs none of them: with them retyped in the view, libheif sees unrelated items.
bool hideAuxiliaryReferencesFromLibheif(Container& container) {
  for (Region& region : container.regions) {
    if (region.bytes.size() < 8 || std::memcmp(region.bytes.data() + 4, "meta", 4) != 0) continue;
    const std::uint8_t* size = region.bytes.data();
    const bool largeSize = size[0] == 0 && size[1] == 0 && size[2] == 0 && size[3] == 1;
    const std::size_t header = largeSize ? 16 : 8;
    if (region.bytes.size() < header) return false;
    return hideAuxiliaryReferences(std::span(region.bytes).subspan(header)) > 0;
  }
  return false;
}

int openFile(const KorvaneByteReader& reader, bool shieldCodedData, OpenedFile& file) {
  if (int status = openContainer(reader, file.container); status != KORVANE_HEIF_OK) return status;
  file.containerRead = true;
  file.view = std::make_unique<FileView>(reader, file.container.regions, shieldCodedData);
  auto parsed = parseWithLibheif(*file.view);
  if (!parsed && hideAuxiliaryReferencesFromLibheif(file.container)) {
    file.view = std::make_unique<FileView>(reader, file.container.regions, shieldCodedData);
    parsed = parseWithLibheif(*file.view);
  }
  if (!parsed) return KORVANE_HEIF_BROKEN;
  file.parsed = std::move(*parsed);
  auto frame = storedFrameOf(file.container, file.parsed.handle.get());
  auto config = hevcConfigOf(file.container);
  if (!frame || !config) return KORVANE_HEIF_BROKEN;
  file.frame = *frame;
  file.config = *config;
  return KORVANE_HEIF_OK;
}

// The bytes of an item, at most `limit` of them (the head of a longer item).
std::vector<std::uint8_t> itemData(const KorvaneByteReader& reader, const Container& container,
                                   const ItemLocation& location, std::uint64_t limit) {
  std::vector<std::uint8_t> data;
  const ByteSpan idat = container.meta.itemData;
  for (const Extent& extent : location.extents) {
    if (data.size() >= limit) break;
    const std::uint64_t end = location.constructionMethod == 0 ? reader.size : idat.size();
    if (location.constructionMethod > 1 || location.baseOffset > end || extent.offset > end - location.baseOffset) {
      return {};
    }
    const std::uint64_t start = location.baseOffset + extent.offset;
    const std::uint64_t length = extent.length == 0 ? end - start : extent.length;
    if (length > end - start) return {};
    const std::uint64_t count = std::min<std::uint64_t>(length, limit - data.size());
    const std::size_t at = data.size();
    data.resize(at + count);
    if (location.constructionMethod == 1) {
      std::memcpy(data.data() + at, idat.data() + start, count);
    } else if (!readExactly(reader, start, data.data() + at, count)) {
      return {};
    }
  }
  return data;
}

ExifDensity densityOf(const KorvaneByteReader& reader, const Container& container) {
  for (std::uint32_t id : container.meta.referencing(container.primary, fourcc("cdsc"))) {
    const ItemInfo* info = container.meta.item(id);
    const ItemLocation* location = container.meta.location(id);
    if (!info || info->type != fourcc("Exif") || !location) continue;
    return exifDensity(itemData(reader, container, *location, maxExifBytes));
  }
  return {};
}

bool hasDisparityRepresentation(const heif_image_handle* handle) {
  const int count = heif_image_handle_get_number_of_depth_images(handle);
  if (count <= 0) return false;
  std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
  const int listed = heif_image_handle_get_list_of_depth_image_IDs(handle, ids.data(), count);
  for (int i = 0; i < listed; ++i) {
    const heif_depth_representation_info* info = nullptr;
    if (!heif_image_handle_get_depth_image_representation_info(handle, ids[i], &info) || !info) continue;
    const auto type = info->depth_representation_type;
    heif_depth_representation_info_free(info);
    if (type == heif_depth_representation_type_uniform_disparity ||
        type == heif_depth_representation_type_nonuniform_disparity) {
      return true;
    }
  }
  return false;
}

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
  if (file.containerRead) {
    kinds = auxiliaryKindsOf(container.meta, container.primary);
    if (std::any_of(container.meta.items.begin(), container.meta.items.end(),
                    [](const ItemInfo& item) { return item.type == fourcc("tmap"); }))
      kinds.add(Auxiliary::isoGainMap);
    header->imageCount = visibleImageCount(container.meta);
    header->auxiliary = kinds.bits();
  }
  if (status != KORVANE_HEIF_OK) return status;
  const heif_image_handle* handle = file.parsed.handle.get();
  const StoredFrame* frame = &file.frame;
  const HevcConfig* config = &file.config;
  int bits = heif_image_handle_get_luma_bits_per_pixel(handle);
  if (bits <= 0) bits = config->lumaBits;

  if (heif_image_handle_has_depth_image(handle)) kinds.add(Auxiliary::depth);
  if (kinds.has(Auxiliary::depth) && hasDisparityRepresentation(handle)) kinds.add(Auxiliary::disparity);
  if (heif_image_handle_has_alpha_channel(handle)) kinds.add(Auxiliary::alpha);
  header->auxiliary = kinds.bits();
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

// What the data of an image derivation declares: a grid's rows and columns and the
// canvas of a grid or an overlay ('iovl'). Nothing for other items or data too short.
struct Derivation {
  std::uint32_t rows = 1, columns = 1;
  std::int64_t width = 0, height = 0;
};

std::optional<Derivation> derivationOf(const KorvaneByteReader& reader, const Container& container,
                                       std::uint32_t item) {
  const ItemInfo* info = container.meta.item(item);
  const ItemLocation* location = container.meta.location(item);
  if (!info || !location || (info->type != fourcc("grid") && info->type != fourcc("iovl"))) return std::nullopt;
  const std::vector<std::uint8_t> data = itemData(reader, container, *location, 64);
  const bool grid = info->type == fourcc("grid");
  // After version and flags: a grid's rows and columns, an overlay's four fill values.
  const std::size_t at = grid ? 4 : 10;
  const bool wide = data.size() >= 2 && (data[1] & 1) != 0;
  if (data.size() < at + (wide ? 8 : 4) || data[0] != 0) return std::nullopt;
  const auto field = [&](std::size_t offset) -> std::int64_t {
    return wide ? (std::int64_t(data[offset]) << 24) | (data[offset + 1] << 16) | (data[offset + 2] << 8) | data[offset + 3]
                : (data[offset] << 8) | data[offset + 1];
  };
  Derivation derivation;
  if (grid) {
    derivation.rows = data[2] + 1u;
    derivation.columns = data[3] + 1u;
  }
  derivation.width = field(at);
  derivation.height = field(at + (wide ? 4 : 2));
  return derivation;
}

// Pixels the decoder works on for an item: for each coded input, its 'ispe' or the
// largest picture its parameter sets declare, whichever is larger: libde265 allocates
// and decodes the picture its sequence parameter set names, whatever 'ispe' says. Each
// derivation adds the canvas its data declares, which libheif allocates just as blindly.
// An input used several times is read once. A structure with more inputs, or more item
// data to read, than any real file counts as too many pixels.
class DecodeWork {
 public:
  static constexpr std::int64_t tooMany = std::int64_t(1) << 62;

  DecodeWork(const KorvaneByteReader& reader, const Container& container)
      : reader_(reader),
        meta_(container.meta),
        container_(container),
        readBudget_(reader.size > (UINT64_MAX - readAllowanceBytes) / 2 ? UINT64_MAX
                                                                         : 2 * reader.size + readAllowanceBytes) {}

  std::int64_t pixels(std::uint32_t root) {
    constexpr std::size_t maxVisits = 4096;
    std::vector<std::pair<std::uint32_t, int>> pending = {{root, 0}};
    std::size_t visits = 0;
    std::int64_t total = 0;
    while (!pending.empty()) {
      if (++visits > maxVisits || pending.size() > maxVisits) return tooMany;
      const auto [item, depth] = pending.back();
      pending.pop_back();
      const ItemInfo* info = meta_.item(item);
      if (!info) continue;
      if (info->type != fourcc("hvc1")) {
        if (depth >= 4) return tooMany;
        if (const auto canvas = derivationOf(reader_, container_, item)) {
          total = add(total, area(canvas->width, canvas->height));
        }
        for (std::uint32_t input : meta_.referencedBy(item, fourcc("dimg"))) pending.push_back({input, depth + 1});
        continue;
      }
      total = add(total, codedPicture(item));
    }
    return total;
  }

 private:
  // Sizes from the file are up to 32 bits each: their products and sums saturate.
  static std::int64_t area(std::int64_t width, std::int64_t height) {
    return width > 0 && height > tooMany / width ? tooMany : width * height;
  }
  static std::int64_t add(std::int64_t total, std::int64_t pixels) {
    return pixels > tooMany - total ? tooMany : total + pixels;
  }

  std::int64_t codedPicture(std::uint32_t item) {
    if (auto known = known_.find(item); known != known_.end()) return known->second;
    std::optional<std::int64_t> ispePixels;
    std::optional<ByteSpan> config;
    for (const Property* property : meta_.propertiesOf(item)) {
      const ByteSpan p = property->payload;
      if (property->type == fourcc("ispe") && p.size() >= 12 && !ispePixels) {
        const std::int64_t width = (std::int64_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
        const std::int64_t height = (std::int64_t(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
        ispePixels = area(width, height);
      } else if (property->type == fourcc("hvcC") && !config) {
        config = p;
      }
    }
    std::vector<std::uint8_t> data;
    if (const ItemLocation* location = meta_.location(item)) {
      data = itemData(reader_, container_, *location, readBudget_ == UINT64_MAX ? UINT64_MAX : readBudget_ + 1);
      if (data.size() > readBudget_) return known_[item] = tooMany;
      readBudget_ -= data.size();
    }
    return known_[item] = std::max(ispePixels.value_or(0), largestSequencePicture(config.value_or(ByteSpan()), data));
  }

  const KorvaneByteReader& reader_;
  const MetaRecords& meta_;
  const Container& container_;
  std::uint64_t readBudget_;
  std::map<std::uint32_t, std::int64_t> known_;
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

struct OwnedPixels {
  ImagePointer image;                         // holds the samples when they are used in place
  std::unique_ptr<std::uint8_t[]> samples;    // else the module's copy, never zero-filled first
  std::vector<std::uint8_t> icc;
};

// Where the samples go: the caller's memory when it gives some, else the module's.
std::uint8_t* sampleMemory(KorvaneHeifPixels& pixels, OwnedPixels& owned, std::size_t bytes) {
  if (pixels.allocate) return pixels.allocate(pixels.allocateContext, bytes);
  // new[] without () leaves the bytes uninitialised: every one is written.
  owned.samples.reset(new std::uint8_t[bytes]);
  return owned.samples.get();
}

heif_error decodeQuietly(heif_image_handle* handle, heif_image** image, heif_colorspace colorspace,
                         heif_chroma chroma, const heif_decoding_options* options) {
  // libde265 writes some stream errors with stdio, "ERR: ..." even to stdout.
  const platform::QuietStdio quiet;  // libde265 runs only inside this call
  return heif_decode_image(handle, image, colorspace, chroma, options);
}

// The outcome of a decode call: damaged data, a refusal, or an image.
int decodeStatus(const heif_error& error, const ImagePointer& image) {
  if (error.code == heif_error_Decoder_plugin_error || error.code == heif_error_Invalid_input) {
    return KORVANE_HEIF_DAMAGED;  // corrupt coded data, tiles missing or cut short
  }
  if (error.code != heif_error_Ok || !image) return KORVANE_HEIF_BROKEN;
  if (heif_image_get_decoding_warnings(image.get(), 0, nullptr, 0) > 0) return KORVANE_HEIF_DAMAGED;
  return KORVANE_HEIF_OK;
}

// Every value of a stream's colour must be one libheif knows: its decoder plugin refuses
// the others (strict) or drops them with a warning (grid tiles), which only libheif's own
// path reproduces.
bool libheifKnows(const VideoSignal& signal) {
  const auto in = [](int value, std::initializer_list<int> known) {
    return std::find(known.begin(), known.end(), value) != known.end();
  };
  return in(signal.primaries, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 22}) &&
         in(signal.transfer, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}) &&
         in(signal.matrix, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
}

// The conversion libheif 1.15 gives a coded item's planes: by the item's own nclx when
// it has one (the last 'colr' of that kind), else by the colour the stream states.
std::optional<YcbcrToRgb> itemConversion(const MetaRecords& meta, std::uint32_t item, const VideoSignal& stream) {
  std::optional<YcbcrToRgb> conversion;
  bool itemNclx = false;
  for (const Property* property : meta.propertiesOf(item)) {
    const ByteSpan p = property->payload;
    if (property->type != fourcc("colr") || p.size() < 4 || std::memcmp(p.data(), "nclx", 4) != 0) continue;
    if (p.size() < 11) return std::nullopt;
    itemNclx = true;
    conversion = libheifYcbcrToRgb((p[8] << 8) | p[9], (p[10] & 0x80) != 0);
  }
  if (itemNclx) return conversion;
  if (!libheifKnows(stream)) return std::nullopt;
  return libheifYcbcrToRgb(stream.matrix, stream.fullRange);
}

// The coded items a picture is laid out from, row by row, and the size of each.
struct TileLayout {
  std::vector<std::uint32_t> tiles;
  std::uint32_t columns = 1;
  std::int64_t tileWidth = 0;
  std::int64_t tileHeight = 0;
};

std::optional<std::pair<std::int64_t, std::int64_t>> ispeOf(const MetaRecords& meta, std::uint32_t item) {
  for (const Property* property : meta.propertiesOf(item)) {
    const ByteSpan p = property->payload;
    if (property->type != fourcc("ispe")) continue;
    if (p.size() < 12) return std::nullopt;
    return std::pair{(std::int64_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7],
                     (std::int64_t(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11]};
  }
  return std::nullopt;
}

// A coded item this module decodes itself: 8-bit colour HEVC, nothing to crop, and
// nothing to turn unless it is the primary image (whose turn is the orientation, never
// part of the stored frame).
bool plainCodedItem(const MetaRecords& meta, std::uint32_t item, bool turnAllowed) {
  const ItemInfo* info = meta.item(item);
  if (!info || info->type != fourcc("hvc1")) return false;
  bool configured = false;
  for (const Property* property : meta.propertiesOf(item)) {
    const bool turn = property->type == fourcc("irot") || property->type == fourcc("imir");
    if ((turn && !turnAllowed) || property->type == fourcc("clap")) return false;
    if (property->type == fourcc("hvcC") && !configured) {
      const auto config = parseHevcConfig(property->payload);
      if (!config || config->lumaBits != 8 || config->chromaFormat == 0) return false;
      configured = true;
    }
  }
  return configured;
}

// The first hvcC payload of a coded item; empty when it has none.
ByteSpan hevcConfigBytes(const MetaRecords& meta, std::uint32_t item) {
  for (const Property* property : meta.propertiesOf(item)) {
    if (property->type == fourcc("hvcC")) return property->payload;
  }
  return {};
}

// The layout of the primary image when libheif would paste it from coded items of one
// size, each where this module puts it: a single coded picture, or a grid whose tiles
// cover the frame exactly once. Nothing for anything else: libheif decodes that.
std::optional<TileLayout> tileLayoutOf(const KorvaneByteReader& reader, const Container& container,
                                       const StoredFrame& frame) {
  const MetaRecords& meta = container.meta;
  const ItemInfo* primary = meta.item(container.primary);
  if (!primary) return std::nullopt;
  // The stored frame is the picture before irot/imir.
  const std::int64_t width = frame.width, height = frame.height;
  TileLayout layout;
  if (primary->type == fourcc("hvc1")) {
    if (!plainCodedItem(meta, container.primary, /*turnAllowed=*/true)) return std::nullopt;
    layout.tiles = {container.primary};
    layout.tileWidth = width;
    layout.tileHeight = height;
    return layout;
  }
  if (primary->type != fourcc("grid")) return std::nullopt;
  for (const Property* property : meta.propertiesOf(container.primary)) {
    const ByteSpan p = property->payload;
    if (property->type == fourcc("pixi") && (p.size() < 6 || p[4] < 1 || p[5] != 8)) return std::nullopt;
  }
  const auto grid = derivationOf(reader, container, container.primary);
  if (!grid || grid->width != width || grid->height != height) return std::nullopt;
  const std::uint32_t rows = grid->rows, columns = grid->columns;
  layout.tiles = meta.referencedBy(container.primary, fourcc("dimg"));
  if (layout.tiles.size() != std::size_t(rows) * columns) return std::nullopt;
  layout.columns = columns;
  std::optional<std::pair<std::int64_t, std::int64_t>> size;
  for (std::uint32_t tile : layout.tiles) {
    const auto tileSize = ispeOf(meta, tile);
    if (!tileSize || (size && *tileSize != *size) || !plainCodedItem(meta, tile, /*turnAllowed=*/false)) {
      return std::nullopt;
    }
    size = tileSize;
  }
  layout.tileWidth = size->first;
  layout.tileHeight = size->second;
  // Every tile inside the frame, and the frame covered.
  if (layout.tileWidth <= 0 || layout.tileHeight <= 0 || (columns - 1) * layout.tileWidth >= width ||
      (rows - 1) * layout.tileHeight >= height || columns * layout.tileWidth < width ||
      rows * layout.tileHeight < height) {
    return std::nullopt;
  }
  return layout;
}

// Converts the top-left width x height pixels of `planes`, the stored pixels at (x0, y0),
// into their places in `rgb`: the stored frame (rows of frame.width R, G, B triplets), or
// that frame turned by `orientation`. Turned pixels pass through a band of rows small
// enough to stay in cache, so no second frame is needed to turn them.
void convertInPlace(const YcbcrPlanes& planes, const YcbcrToRgb& conversion, int width, int height, std::int64_t x0,
                    std::int64_t y0, const StoredFrame& frame, int orientation, std::uint8_t* rgb) {
  const std::size_t frameStride = static_cast<std::size_t>(frame.width) * 3;
  if (orientation == 1) {
    convertYcbcr(planes, conversion, width, height,
                 rgb + static_cast<std::size_t>(y0) * frameStride + static_cast<std::size_t>(x0) * 3, frameStride);
    return;
  }
  constexpr int bandRows = 64;  // even: a band of 4:2:0 planes starts on a whole chroma row
  const std::size_t bandStride = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> band(bandStride * static_cast<std::size_t>(std::min(bandRows, height)));
  for (int top = 0; top < height; top += bandRows) {
    const int rows = std::min(bandRows, height - top);
    YcbcrPlanes part = planes;
    part.y += top * planes.yStride;
    part.cb += (top >> planes.chromaShiftY) * planes.cbStride;
    part.cr += (top >> planes.chromaShiftY) * planes.crStride;
    convertYcbcr(part, conversion, width, rows, band.data(), bandStride);
    platform::placeUpright<3>(band.data(), bandStride, static_cast<std::size_t>(x0), static_cast<std::size_t>(y0 + top),
                              static_cast<std::size_t>(width), static_cast<std::size_t>(rows),
                              static_cast<std::size_t>(frame.width), static_cast<std::size_t>(frame.height),
                              orientation, rgb);
  }
}

// Decodes the coded items of the layout with libde265 and converts each straight into
// its place in `rgb` (convertInPlace), on up to `threads` threads.
// Every tile is decoded whatever happens to the others, so the outcome does not depend
// on the threads: damaged when any tile is damaged, nothing (libheif decides) when any
// was unusual.
std::optional<int> decodeTiles(const KorvaneByteReader& reader, const Container& container, const TileLayout& layout,
                               const StoredFrame& frame, int orientation, unsigned threads, std::uint8_t* rgb) {
  const MetaRecords& meta = container.meta;
  std::vector<HevcOutcome> outcomes(layout.tiles.size(), HevcOutcome::unusual);
  std::atomic<std::size_t> next{0};
  std::mutex readLock;  // the caller's reader serves one thread at a time
  // A real grid's tiles hold different bytes, together at most the file: one tile named
  // again and again, each time with the whole file, would be read without end.
  std::uint64_t readBudget = reader.size > (UINT64_MAX - readAllowanceBytes) / 2 ? UINT64_MAX
                                                                                 : 2 * reader.size + readAllowanceBytes;
  std::exception_ptr failure;
  std::mutex failureLock;
  const auto decodeEach = [&] {
    HevcDecoder decoder;
    for (std::size_t i = next++; i < layout.tiles.size(); i = next++) {
      const std::uint32_t tile = layout.tiles[i];
      const std::int64_t x0 = std::int64_t(i % layout.columns) * layout.tileWidth;
      const std::int64_t y0 = std::int64_t(i / layout.columns) * layout.tileHeight;
      const int copyWidth = int(std::min(layout.tileWidth, frame.width - x0));
      const int copyHeight = int(std::min(layout.tileHeight, frame.height - y0));
      const ByteSpan config = hevcConfigBytes(meta, tile);
      std::vector<std::uint8_t> data;
      if (const ItemLocation* location = meta.location(tile)) {
        const std::lock_guard<std::mutex> lock(readLock);
        if (readBudget == 0) continue;
        data = itemData(reader, container, *location, readBudget);
        readBudget -= std::min<std::uint64_t>(readBudget, data.size() + 1);
      }
      outcomes[i] = decoder.decode(config, data, [&](const HevcPicture& picture) {
        if (picture.width != layout.tileWidth || picture.height != layout.tileHeight || picture.bitsPerSample != 8 ||
            picture.chromaFormat == 0) {
          return false;
        }
        const auto conversion = itemConversion(meta, tile, picture.signal);
        if (!conversion) return false;
        YcbcrPlanes planes;
        planes.y = picture.planes[0];
        planes.cb = picture.planes[1];
        planes.cr = picture.planes[2];
        planes.yStride = picture.strides[0];
        planes.cbStride = picture.strides[1];
        planes.crStride = picture.strides[2];
        planes.chromaShiftX = picture.chromaFormat == 3 ? 0 : 1;
        planes.chromaShiftY = picture.chromaFormat == 1 ? 1 : 0;
        convertInPlace(planes, *conversion, copyWidth, copyHeight, x0, y0, frame, orientation, rgb);
        return true;
      });
    }
  };
  const auto work = [&] {
    try {
      decodeEach();
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failureLock);
      failure = std::current_exception();
    }
  };
  {
    // libde265 writes some stream errors with stdio, "ERR: ..." even to stdout.
    const platform::QuietStdio quiet;
    const unsigned helpers = std::min<std::size_t>(std::max(threads, 1u), layout.tiles.size()) - 1;
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (unsigned t = 0; t < helpers; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads, the same bytes
      }
    }
    work();
    for (std::thread& thread : pool) thread.join();
  }
  if (failure) std::rethrow_exception(failure);
  if (readBudget == 0) return KORVANE_HEIF_TOO_LARGE;
  if (std::find(outcomes.begin(), outcomes.end(), HevcOutcome::damaged) != outcomes.end()) {
    return KORVANE_HEIF_DAMAGED;
  }
  if (std::find(outcomes.begin(), outcomes.end(), HevcOutcome::unusual) != outcomes.end()) return std::nullopt;
  return KORVANE_HEIF_OK;
}

// A single coded picture, alone or as the one tile of a grid. libde265 holds about three times the picture's planes in
// pictures and tables while it decodes: the planes are copied out and the decoder is
// gone, its memory given back, before the RGB samples are made, so the peak is the
// decoder's or the planes and the samples', never all three.
std::optional<int> decodeSingle(const KorvaneByteReader& reader, const Container& container, const TileLayout& layout,
                                const StoredFrame& frame, int orientation, unsigned threads,
                                const std::function<std::uint8_t*()>& sampleMemory) {
  const MetaRecords& meta = container.meta;
  const std::uint32_t item = layout.tiles.front();
  const ByteSpan config = hevcConfigBytes(meta, item);
  std::vector<std::uint8_t> data;
  if (const ItemLocation* location = meta.location(item)) data = itemData(reader, container, *location, UINT64_MAX);
  std::optional<YcbcrToRgb> conversion;
  std::vector<std::uint8_t> planes[3];
  int chromaFormat = 0;
  int stride[3] = {};
  HevcOutcome outcome;
  {
    // libde265 writes some stream errors with stdio, "ERR: ..." even to stdout.
    const platform::QuietStdio quiet;
    HevcDecoder decoder(threads > 1 ? int(threads) : 0);
    outcome = decoder.decode(config, data, [&](const HevcPicture& picture) {
      if (picture.width != layout.tileWidth || picture.height != layout.tileHeight || picture.bitsPerSample != 8 ||
          picture.chromaFormat == 0) {
        return false;
      }
      conversion = itemConversion(meta, item, picture.signal);
      if (!conversion) return false;
      chromaFormat = picture.chromaFormat;
      const int chromaWidth = chromaFormat == 3 ? picture.width : (picture.width + 1) / 2;
      const int chromaHeight = chromaFormat == 1 ? (picture.height + 1) / 2 : picture.height;
      for (int c = 0; c < 3; ++c) {
        const int width = c == 0 ? picture.width : chromaWidth, height = c == 0 ? picture.height : chromaHeight;
        stride[c] = width;
        planes[c].resize(std::size_t(width) * std::size_t(height));
        for (int y = 0; y < height; ++y) {
          std::memcpy(planes[c].data() + std::size_t(y) * std::size_t(width),
                      picture.planes[c] + std::ptrdiff_t(y) * picture.strides[c], std::size_t(width));
        }
      }
      return true;
    });
  }
  data = {};
  malloc_trim(0);
  if (outcome == HevcOutcome::damaged) return KORVANE_HEIF_DAMAGED;
  if (outcome != HevcOutcome::decoded) return std::nullopt;
  std::uint8_t* rgb = sampleMemory();
  if (!rgb) return KORVANE_HEIF_TOO_LARGE;
  const int width = int(frame.width);
  YcbcrPlanes ycbcr;
  ycbcr.y = planes[0].data();
  ycbcr.cb = planes[1].data();
  ycbcr.cr = planes[2].data();
  ycbcr.yStride = stride[0];
  ycbcr.cbStride = stride[1];
  ycbcr.crStride = stride[2];
  ycbcr.chromaShiftX = chromaFormat == 3 ? 0 : 1;
  ycbcr.chromaShiftY = chromaFormat == 1 ? 1 : 0;
  convertInPlace(ycbcr, *conversion, width, int(frame.height), 0, 0, frame, orientation, rgb);
  return KORVANE_HEIF_OK;
}

// libheif's own RGB, RGBA or gray samples, moved back to the stored orientation when
// libheif had to turn them, unless the caller asked for them upright.
int decodeThroughLibheif(heif_image_handle* handle, const heif_decoding_options* options, bool gray, bool alpha,
                         int decodedOrientation, const StoredFrame& frame, KorvaneHeifPixels& pixels,
                         OwnedPixels& owned) {
  heif_image* decoded = nullptr;
  const heif_error error = decodeQuietly(handle, &decoded, gray ? heif_colorspace_monochrome : heif_colorspace_RGB,
                                         gray    ? heif_chroma_monochrome
                                         : alpha ? heif_chroma_interleaved_RGBA
                                                 : heif_chroma_interleaved_RGB,
                                         options);
  ImagePointer image(decoded);
  if (const int status = decodeStatus(error, image); status != KORVANE_HEIF_OK) return status;
  const bool premultiplied = alpha && heif_image_is_premultiplied_alpha(image.get()) != 0;

  const heif_channel channel = gray ? heif_channel_Y : heif_channel_interleaved;
  const int components = gray ? 1 : alpha ? 4 : 3;
  const std::int64_t displayWidth = swapsAxes(decodedOrientation) ? frame.height : frame.width;
  const std::int64_t displayHeight = swapsAxes(decodedOrientation) ? frame.width : frame.height;
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), channel, &stride);
  if (!plane || heif_image_get_width(image.get(), channel) != displayWidth ||
      heif_image_get_height(image.get(), channel) != displayHeight ||
      heif_image_get_bits_per_pixel(image.get(), channel) != 8 * components || stride < displayWidth * components) {
    return KORVANE_HEIF_BROKEN;
  }

  const int undo = pixels.upright ? 1 : decodedOrientation;
  const std::uint8_t* samples = plane;
  if (pixels.allocate || undo != 1 || stride != displayWidth * components) {
    std::uint8_t* moved = sampleMemory(pixels, owned, static_cast<std::size_t>(frame.width * frame.height * components));
    if (!moved) return KORVANE_HEIF_TOO_LARGE;
    unorient(plane, stride, undo, undo == 1 ? displayWidth : frame.width, undo == 1 ? displayHeight : frame.height,
             components, moved);
    samples = moved;
  } else {
    owned.image = std::move(image);  // already upright and packed: no copy
  }
  pixels.appliedOrientation = undo == 1 ? decodedOrientation : 1;
  pixels.components = components;
  pixels.premultipliedAlpha = premultiplied ? 1 : 0;
  pixels.samples = const_cast<std::uint8_t*>(samples);
  return KORVANE_HEIF_OK;
}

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
  heif_image_handle* handle = file.parsed.handle.get();
  const StoredFrame* frame = &file.frame;
  const HevcConfig* config = &file.config;
  if (maxPixels <= 0 || frame->width > maxPixels / frame->height) return KORVANE_HEIF_TOO_LARGE;
  DecodeWork decodeWork(*reader, container);
  std::int64_t work = decodeWork.pixels(container.primary);
  for (std::uint32_t auxiliary : container.meta.referencing(container.primary, fourcc("auxl"))) {
    work = std::min(work + decodeWork.pixels(auxiliary), DecodeWork::tooMany);
  }
  const std::int64_t workLimit = maxPixels > (INT64_MAX - decodeSlackPixels) / 2 ? INT64_MAX
                                                                                  : 2 * maxPixels + decodeSlackPixels;
  if (work > workLimit) return KORVANE_HEIF_TOO_LARGE;

  // An image with alpha comes as RGBA, laid over white by the caller: stripping the
  // alpha would leave what the transparent pixels happen to hold.
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  const bool gray = config->chromaFormat == 0 && !alpha;
  // libheif applies 'clap', 'irot' and 'imir' together or none of them. Without a crop
  // the untransformed decode is the stored frame itself; with one, libheif crops and
  // turns, and the turn is undone below.
  const auto primaryProperties = container.meta.propertiesOf(container.primary);
  const bool cropped = std::any_of(primaryProperties.begin(), primaryProperties.end(),
                                   [](const Property* property) { return property->type == fourcc("clap"); });
  const int decodedOrientation = cropped ? frame->orientation : 1;
  std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
  if (!options) return KORVANE_HEIF_BROKEN;
  options->ignore_transformations = cropped ? 0 : 1;
  if (options->version >= 2) options->convert_hdr_to_8bit = 1;
  // Coded data libde265 cannot decode cleanly is an error, not a picture with holes.
  if (options->version >= 3) options->strict_decoding = 1;

  auto owned = std::make_unique<OwnedPixels>();
  std::optional<int> status;
  // Single pictures and grids of plain tiles are decoded here, each coded picture
  // converted straight into the samples with libheif's own arithmetic: the same bytes
  // as libheif's RGB, without its whole-picture planes, and tiles on several threads.
  if (!alpha && !cropped) {
    if (const auto layout = tileLayoutOf(*reader, container, *frame)) {
      const auto bytes = static_cast<std::size_t>(frame->width) * static_cast<std::size_t>(frame->height) * 3;
      std::uint8_t* samples = nullptr;
      const auto memory = [&] { return samples = sampleMemory(*pixels, *owned, bytes); };
      // However many the caller asks for: more than the machine's cores only costs.
      const unsigned threads = unsigned(std::clamp<std::int32_t>(pixels->threads, 1, maxDecodeThreads));
      const int turn = pixels->upright ? frame->orientation : 1;
      if (layout->tiles.size() == 1) {
        status = decodeSingle(*reader, container, *layout, *frame, turn, threads, memory);
      } else if (!memory()) {
        return KORVANE_HEIF_TOO_LARGE;
      } else {
        status = decodeTiles(*reader, container, *layout, *frame, turn, threads, samples);
      }
      if (status == KORVANE_HEIF_OK) {
        pixels->appliedOrientation = turn;
        pixels->components = 3;
        pixels->samples = samples;
      }
    }
  }
  if (!status) {
    status = decodeThroughLibheif(handle, options.get(), gray, alpha, decodedOrientation, *frame, *pixels, *owned);
  }
  if (*status != KORVANE_HEIF_OK) return *status;

  const std::size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle);
  if (iccSize > 0) {
    owned->icc.resize(iccSize);
    if (heif_image_handle_get_raw_color_profile(handle, owned->icc.data()).code != heif_error_Ok) owned->icc.clear();
  }
  heif_color_profile_nclx* returnedNclx = nullptr;
  const heif_error nclxError = heif_image_handle_get_nclx_color_profile(handle, &returnedNclx);
  // Owned whatever the error: libheif 1.15 hands out the profile also when it refuses its primaries.
  const std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(returnedNclx);
  if (nclxError.code == heif_error_Ok && nclx) {
    pixels->hasNclx = 1;
    pixels->nclxPrimaries = nclx->color_primaries;
    pixels->nclxTransfer = nclx->transfer_characteristics;
    pixels->nclxMatrix = nclx->matrix_coefficients;
    pixels->nclxFullRange = nclx->full_range_flag;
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

// The table entries: nothing may escape into the C caller.
int tableCanDecode() {
  try {
    return heif_have_decoder_for_format(heif_compression_HEVC) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int tableReadHeader(const KorvaneByteReader* reader, KorvaneHeifHeader* header) {
  try {
    return readHeader(reader, header);
  } catch (...) {
    return KORVANE_HEIF_BROKEN;
  }
}

int tableDecodePrimary(const KorvaneByteReader* reader, int64_t maxPixels, KorvaneHeifPixels* pixels) {
  try {
    int status = decodePrimary(reader, maxPixels, pixels);
    if (status != KORVANE_HEIF_OK && pixels) releasePixels(pixels);
    return status;
  } catch (...) {
    if (pixels) releasePixels(pixels);
    return KORVANE_HEIF_BROKEN;
  }
}

const KorvaneHeifTable table = {KORVANE_HEIF_TABLE_VERSION, tableCanDecode, tableReadHeader, tableDecodePrimary,
                                releasePixels};

}  // namespace
}  // namespace korvane::heif

extern "C" __attribute__((visibility("default"))) const void* korvane_module_entry() {
  // libheif registers its codecs here once, before any worker thread can race on it.
  static const bool initialised = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)initialised;
  return &korvane::heif::table;
}
