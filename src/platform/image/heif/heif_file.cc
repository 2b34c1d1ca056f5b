#include "platform/image/heif/heif_file.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/endian.h"
#include "platform/image/heif/heif_hevc.h"
#include "platform/image/heif/heif_hevc_plugin.h"
#include "platform/image/heif/heif_libheif.h"

namespace platform::heif {

namespace {

// Explicit limits, set before anything is read. Real files stay far below them.
constexpr std::uint64_t maxMetaBytes = 16u << 20;
constexpr std::uint64_t maxLoadedBoxBytes = 1u << 20;  // other top-level boxes, e.g. 'ftyp'
constexpr std::size_t maxTopLevelBoxes = 1024;
constexpr std::uint64_t boxHeaderBytes = 16;
constexpr std::uint64_t maxDescriptorBytes = 4096;
constexpr std::size_t maxDescriptorRegions = 64;
// Bytes read beyond twice the file size (readBudgetOf).
constexpr std::uint64_t readAllowanceBytes = 16u << 20;

}  // namespace

std::uint64_t readBudgetOf(const KorvaneByteReader& reader) {
  return reader.size > (UINT64_MAX - readAllowanceBytes) / 2 ? UINT64_MAX : 2 * reader.size + readAllowanceBytes;
}

// The file as libheif reads it: loaded regions from memory, the rest from the caller's
// reader, or zeros when coded data must stay unread.
class FileView {
 public:
  FileView(const KorvaneByteReader& reader, const std::vector<Region>& regions, bool shieldCodedData)
      : reader_(reader),
        regions_(regions),
        shield_(shieldCodedData),
        budget_(readBudgetOf(reader)) {}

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

namespace {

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
    if (base::bigEndian32(header) == 1 && reader.size - offset >= 16) {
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
      container.metaPayloadOffset = offset + box->headerSize;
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

// Where an extent's bytes lie, as a start and a length in the file (construction method
// 0) or in 'idat' (1); nothing when they do not lie there whole, or for another method.
std::optional<std::pair<std::uint64_t, std::uint64_t>> extentRange(const ItemLocation& location, const Extent& extent,
                                                                   std::uint64_t fileSize, std::uint64_t idatSize) {
  if (location.constructionMethod > 1) return std::nullopt;
  const std::uint64_t end = location.constructionMethod == 0 ? fileSize : idatSize;
  if (location.baseOffset > end || extent.offset > end - location.baseOffset) return std::nullopt;
  const std::uint64_t start = location.baseOffset + extent.offset;
  const std::uint64_t length = extent.length == 0 ? end - start : extent.length;
  if (length > end - start) return std::nullopt;
  return std::pair{start, length};
}

// libheif's parse of the file through its view: the context and the primary image's
// handle, or false (also when libheif cannot be loaded).
bool parseWithLibheif(OpenedFile& file) {
  const Libheif* lib = libheif();
  if (!lib) return false;
  std::unique_ptr<heif_context, ContextDeleter> context(lib->heif_context_alloc());
  if (!context) return false;
  // Its pictures are decoded by the module's decoder, which refuses a picture not decoded whole.
  if (lib->heif_register_decoder(context.get(), hevcDecoderPlugin()).code != heif_error_Ok) return false;
  if (lib->heif_context_read_from_reader(context.get(), &viewReader, file.view.get(), nullptr).code != heif_error_Ok) {
    return false;
  }
  heif_image_handle* handle = nullptr;
  if (lib->heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok || !handle) {
    return false;
  }
  file.context = std::move(context);
  file.handle.reset(handle);
  return true;
}

std::optional<StoredFrame> storedFrameOf(const Container& container, const heif_image_handle* handle) {
  StoredFrame frame;
  frame.orientation = orientationOf(container.meta, container.primary);
  const std::int64_t width = libheif()->heif_image_handle_get_width(handle);
  const std::int64_t height = libheif()->heif_image_handle_get_height(handle);
  if (width <= 0 || height <= 0) return std::nullopt;
  frame.width = swapsAxes(frame.orientation) ? height : width;
  frame.height = swapsAxes(frame.orientation) ? width : height;
  return frame;
}

// Whether every item's data lies inside the file (or 'idat'): libheif 1.15 reads them
// all while parsing and refuses the file over one that does not.
bool itemsInside(const Container& container, std::uint64_t fileSize) {
  const MetaRecords& meta = container.meta;
  for (const ItemInfo& item : meta.items) {
    const ItemLocation* location = meta.location(item.id);
    if (!location) return false;
    for (const Extent& extent : location->extents) {
      if (!extentRange(*location, extent, fileSize, meta.itemData.size())) return false;
    }
  }
  return true;
}

// The stored frame and colour of a plain primary image (heif_file.h) from the records
// alone, as libheif 1.15 would report them; nothing when libheif must answer.
bool answerFromBoxes(const KorvaneByteReader& reader, OpenedFile& file) {
  const Container& container = file.container;
  const MetaRecords& meta = container.meta;
  const ItemInfo* primary = meta.item(container.primary);
  if (primary->hidden || (primary->type != fourcc("hvc1") && primary->type != fourcc("grid"))) return false;
  std::optional<ImageExtent> extent;
  const Property* crop = nullptr;
  bool turned = false;
  for (const Property* property : meta.propertiesOf(container.primary)) {
    if (property->type == fourcc("irot") || property->type == fourcc("imir")) turned = true;
    if (property->type == fourcc("clap")) {
      // One crop of a coded picture, before any turn: libheif applies them in their order.
      if (crop || turned || primary->type != fourcc("hvc1")) return false;
      crop = property;
    }
    if (property->type != fourcc("ispe")) continue;
    if (extent) return false;
    extent = parseImageExtent(property->payload);
    if (!extent) return false;
  }
  if (!extent || extent->width <= 0 || extent->height <= 0) return false;
  if (crop) {
    // libheif crops the decoded picture, whose size is the stream's, whatever 'ispe' says.
    const auto coded = sequenceFrames(hevcConfigOf(meta, container.primary), {});
    if (coded.size() != 1) return false;
    extent = topLeftCropOf(crop->payload, coded.front());
    if (!extent) return false;
  }
  // libheif pairs alpha and depth images with their image; none may be there to pair.
  if (!meta.referencing(container.primary, fourcc("auxl")).empty()) return false;
  auto colour = colourBoxesOf(meta, container.primary);
  if (!colour) return false;
  if (container.codedItem != container.primary) {
    // A tile's colour a grid does not declare itself could be libheif's answer for the grid.
    const auto tile = colourBoxesOf(meta, container.codedItem);
    if (!tile || (tile->kinds() & ~colour->kinds()) != 0) return false;
  }
  if (!itemsInside(container, reader.size)) return false;
  // libheif reports the frame turned by irot/imir; the stored frame is before them.
  file.frame = {extent->width, extent->height, orientationOf(meta, container.primary)};
  file.colour = *colour;
  return true;
}

// libheif 1.15 refuses whole files over references it cannot follow: several targets
// for one auxiliary image, as current phones write, or an item the file lacks.
// Decoding the primary image needs none of them: with them retyped in the view,
// libheif sees unrelated items.
bool hideReferencesFromLibheif(Container& container) {
  for (Region& region : container.regions) {
    if (region.bytes.size() < 8 || std::memcmp(region.bytes.data() + 4, "meta", 4) != 0) continue;
    const std::size_t header = base::bigEndian32(region.bytes.data()) == 1 ? 16 : 8;  // 64-bit size
    if (region.bytes.size() < header) return false;
    return hideReferencesLibheifRefuses(std::span(region.bytes).subspan(header), container.meta) > 0;
  }
  return false;
}

// libheif's parse through a fresh view, retried with the references it refuses
// hidden, and its stored frame.
int parseAndFrame(const KorvaneByteReader& reader, bool shieldCodedData, OpenedFile& file) {
  file.view = std::make_unique<FileView>(reader, file.container.regions, shieldCodedData);
  bool parsed = parseWithLibheif(file);
  if (!parsed && hideReferencesFromLibheif(file.container)) {
    file.view = std::make_unique<FileView>(reader, file.container.regions, shieldCodedData);
    parsed = parseWithLibheif(file);
  }
  if (!parsed) return KORVANE_HEIF_BROKEN;
  auto frame = storedFrameOf(file.container, file.handle.get());
  if (!frame) return KORVANE_HEIF_BROKEN;
  file.frame = *frame;
  return KORVANE_HEIF_OK;
}

}  // namespace

OpenedFile::OpenedFile() = default;
OpenedFile::~OpenedFile() = default;

int openFile(const KorvaneByteReader& reader, bool shieldCodedData, OpenedFile& file) {
  if (int status = openContainer(reader, file.container); status != KORVANE_HEIF_OK) return status;
  file.containerRead = true;
  auto config = parseHevcConfig(hevcConfigOf(file.container.meta, file.container.codedItem));
  if (!config) return KORVANE_HEIF_BROKEN;
  file.config = *config;
  if (answerFromBoxes(reader, file)) return KORVANE_HEIF_OK;
  return parseAndFrame(reader, shieldCodedData, file);
}

int openWithLibheif(const KorvaneByteReader& reader, OpenedFile& file) {
  if (file.handle) return KORVANE_HEIF_OK;
  const StoredFrame frame = file.frame;
  const int status = parseAndFrame(reader, /*shieldCodedData=*/false, file);
  // Both readers see one picture, or the file is not what it seemed.
  if (status == KORVANE_HEIF_OK && (file.frame.width != frame.width || file.frame.height != frame.height)) {
    return KORVANE_HEIF_BROKEN;
  }
  return status;
}

std::vector<std::uint8_t> itemData(const KorvaneByteReader& reader, const Container& container,
                                   const ItemLocation& location, std::uint64_t limit) {
  std::vector<std::uint8_t> data;
  const ByteSpan idat = container.meta.itemData;
  for (const Extent& extent : location.extents) {
    if (data.size() >= limit) break;
    const auto range = extentRange(location, extent, reader.size, idat.size());
    if (!range) return {};
    const auto [start, length] = *range;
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
    return wide ? base::bigEndian32(data.data() + offset) : base::bigEndian16(data.data() + offset);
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

}  // namespace platform::heif
