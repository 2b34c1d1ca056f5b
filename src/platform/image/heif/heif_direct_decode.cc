#include "platform/image/heif/heif_direct_decode.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/endian.h"
#include "platform/image/heif/heif_hevc.h"
#include "platform/image/heif/heif_rgb.h"
#include "platform/image/orientation.h"
#include "platform/parallel.h"
#include "platform/quiet_stdio.h"

namespace platform::heif {

namespace {

// Threads for the tiles of a grid, however many the caller asks for: more than the
// machine's cores only costs.
constexpr std::int32_t maxDecodeThreads = 16;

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
    conversion = libheifYcbcrToRgb(base::bigEndian16(p.data() + 8), (p[10] & 0x80) != 0);
  }
  if (itemNclx) return conversion;
  // Every value of the stream's colour must be one libheif knows: its decoder plugin
  // refuses the others (strict) or drops them with a warning (grid tiles), which only
  // libheif's own path reproduces.
  if (!libheifKnowsColour(stream.primaries, stream.transfer, stream.matrix)) return std::nullopt;
  return libheifYcbcrToRgb(stream.matrix, stream.fullRange);
}

// The coded items a picture is laid out from, row by row, and the size of each.
struct TileLayout {
  std::vector<std::uint32_t> tiles;
  std::uint32_t columns = 1;
  std::int64_t tileWidth = 0;
  std::int64_t tileHeight = 0;
};

// A coded item this module decodes itself: 8-bit colour HEVC, and nothing to crop or
// turn unless it is the primary image (whose turn is the orientation, never part of the
// stored frame, and whose crop the stored frame already is).
bool plainCodedItem(const MetaRecords& meta, std::uint32_t item, bool primary) {
  const ItemInfo* info = meta.item(item);
  if (!info || info->type != fourcc("hvc1")) return false;
  for (const Property* property : meta.propertiesOf(item)) {
    const bool transform = property->type == fourcc("irot") || property->type == fourcc("imir") ||
                           property->type == fourcc("clap");
    if (transform && !primary) return false;
  }
  const auto config = parseHevcConfig(hevcConfigOf(meta, item));
  return config && config->lumaBits == 8 && config->chromaFormat != 0;
}

// The first 'ispe' of an item, when it can be read.
std::optional<ImageExtent> ispeOf(const MetaRecords& meta, std::uint32_t item) {
  for (const Property* property : meta.propertiesOf(item)) {
    if (property->type == fourcc("ispe")) return parseImageExtent(property->payload);
  }
  return std::nullopt;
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
    if (!plainCodedItem(meta, container.primary, /*primary=*/true)) return std::nullopt;
    layout.tiles = {container.primary};
    layout.tileWidth = width;
    layout.tileHeight = height;
    // A crop keeps the coded picture's top-left corner (topLeftCropOf): the frame is
    // converted from there, the rest left out, as libheif crops before it converts.
    for (const Property* property : meta.propertiesOf(container.primary)) {
      if (property->type != fourcc("clap")) continue;
      const auto coded = sequenceFrames(hevcConfigOf(meta, container.primary), {});
      if (coded.size() != 1 || topLeftCropOf(property->payload, coded.front()) != ImageExtent{width, height}) {
        return std::nullopt;
      }
      layout.tileWidth = coded.front().width;
      layout.tileHeight = coded.front().height;
    }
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
  std::optional<ImageExtent> size;
  for (std::uint32_t tile : layout.tiles) {
    const auto tileSize = ispeOf(meta, tile);
    if (!tileSize || (size && *tileSize != *size) || !plainCodedItem(meta, tile, /*primary=*/false)) {
      return std::nullopt;
    }
    size = tileSize;
  }
  layout.tileWidth = size->width;
  layout.tileHeight = size->height;
  // Every tile inside the frame, and the frame covered.
  if (layout.tileWidth <= 0 || layout.tileHeight <= 0 || (columns - 1) * layout.tileWidth >= width ||
      (rows - 1) * layout.tileHeight >= height || columns * layout.tileWidth < width ||
      rows * layout.tileHeight < height) {
    return std::nullopt;
  }
  return layout;
}

// The conversion of a decoded picture that is the one the layout expects of `item`: its
// size, 8-bit colour, in a colour libheif converts as this module does. Nothing else.
std::optional<YcbcrToRgb> acceptedConversion(const HevcPicture& picture, const MetaRecords& meta, std::uint32_t item,
                                             const TileLayout& layout) {
  if (picture.width != layout.tileWidth || picture.height != layout.tileHeight || picture.bitsPerSample != 8 ||
      picture.chromaFormat == 0) {
    return std::nullopt;
  }
  return itemConversion(meta, item, picture.signal);
}

YcbcrPlanes ycbcrPlanesOf(const HevcPicture& picture) {
  YcbcrPlanes planes;
  planes.y = picture.planes[0];
  planes.cb = picture.planes[1];
  planes.cr = picture.planes[2];
  planes.yStride = picture.strides[0];
  planes.cbStride = picture.strides[1];
  planes.crStride = picture.strides[2];
  planes.chromaShiftX = picture.chromaFormat == 3 ? 0 : 1;
  planes.chromaShiftY = picture.chromaFormat == 1 ? 1 : 0;
  return planes;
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
// its place in `rgb` (convertInPlace), on up to `threads` threads, a decoder each.
// Every tile is decoded whatever happens to the others, so the outcome does not depend
// on the threads: damaged when any tile is damaged, nothing (libheif decides) when any
// was unusual. An exception fails the whole decode.
std::optional<int> decodeTiles(const KorvaneByteReader& reader, const Container& container, const TileLayout& layout,
                               const StoredFrame& frame, int orientation, unsigned threads, std::uint8_t* rgb) {
  const MetaRecords& meta = container.meta;
  std::vector<HevcOutcome> outcomes(layout.tiles.size(), HevcOutcome::unusual);
  std::mutex readLock;  // the caller's reader serves one thread at a time
  // A real grid's tiles hold different bytes, together at most the file: one tile named
  // again and again, each time with the whole file, would be read without end.
  std::uint64_t readBudget = readBudgetOf(reader);
  const auto decodeTile = [&](std::size_t i, HevcDecoder& decoder) {
    const std::uint32_t tile = layout.tiles[i];
    const std::int64_t x0 = std::int64_t(i % layout.columns) * layout.tileWidth;
    const std::int64_t y0 = std::int64_t(i / layout.columns) * layout.tileHeight;
    const int copyWidth = int(std::min(layout.tileWidth, frame.width - x0));
    const int copyHeight = int(std::min(layout.tileHeight, frame.height - y0));
    std::vector<std::uint8_t> data;
    if (const ItemLocation* location = meta.location(tile)) {
      const std::lock_guard<std::mutex> lock(readLock);
      if (readBudget == 0) return;
      data = itemData(reader, container, *location, readBudget);
      readBudget -= std::min<std::uint64_t>(readBudget, data.size() + 1);
    }
    outcomes[i] = decoder.decode(hevcConfigOf(meta, tile), data, [&](const HevcPicture& picture) {
      const auto conversion = acceptedConversion(picture, meta, tile, layout);
      if (!conversion) return false;
      convertInPlace(ycbcrPlanesOf(picture), *conversion, copyWidth, copyHeight, x0, y0, frame, orientation, rgb);
      return true;
    });
  };
  {
    // libde265 writes some stream errors with stdio, "ERR: ..." even to stdout.
    const platform::QuietStdio quiet;
    const std::size_t workers = std::min<std::size_t>(std::max(threads, 1u), layout.tiles.size());
    std::vector<HevcDecoder> decoders(workers);
    platform::parallelFor(layout.tiles.size(), workers,
                          [&](std::size_t i, std::size_t worker) { decodeTile(i, decoders[worker]); });
  }
  if (readBudget == 0) return KORVANE_HEIF_TOO_LARGE;
  if (std::find(outcomes.begin(), outcomes.end(), HevcOutcome::damaged) != outcomes.end()) {
    return KORVANE_HEIF_DAMAGED;
  }
  if (std::find(outcomes.begin(), outcomes.end(), HevcOutcome::unusual) != outcomes.end()) return std::nullopt;
  return KORVANE_HEIF_OK;
}

// A single coded picture, alone or as the one tile of a grid. libde265 holds about three
// times the picture's planes in pictures and tables while it decodes: the planes are
// copied out and the decoder is gone, its memory given back, before the RGB samples are
// made, so the peak is the decoder's or the planes and the samples', never all three.
std::optional<int> decodeSingle(const KorvaneByteReader& reader, const Container& container, const TileLayout& layout,
                                const StoredFrame& frame, int orientation, unsigned threads,
                                const std::function<std::uint8_t*()>& sampleMemory) {
  const MetaRecords& meta = container.meta;
  const std::uint32_t item = layout.tiles.front();
  std::vector<std::uint8_t> data;
  if (const ItemLocation* location = meta.location(item)) data = itemData(reader, container, *location, UINT64_MAX);
  std::optional<YcbcrToRgb> conversion;
  // Left unfilled: every row is copied over whole.
  std::unique_ptr<std::uint8_t[]> planes[3];
  HevcPicture copied;  // the picture's planes out of libde265's memory
  HevcOutcome outcome;
  {
    // libde265 writes some stream errors with stdio, "ERR: ..." even to stdout.
    const platform::QuietStdio quiet;
    HevcDecoder decoder(threads > 1 ? int(threads) : 0);
    outcome = decoder.decode(hevcConfigOf(meta, item), data, [&](const HevcPicture& picture) {
      conversion = acceptedConversion(picture, meta, item, layout);
      if (!conversion) return false;
      copied.chromaFormat = picture.chromaFormat;
      const int chromaWidth = picture.chromaFormat == 3 ? picture.width : (picture.width + 1) / 2;
      const int chromaHeight = picture.chromaFormat == 1 ? (picture.height + 1) / 2 : picture.height;
      for (int c = 0; c < 3; ++c) {
        const int width = c == 0 ? picture.width : chromaWidth, height = c == 0 ? picture.height : chromaHeight;
        copied.strides[c] = width;
        planes[c] = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(width) * std::size_t(height));
        for (int y = 0; y < height; ++y) {
          std::memcpy(planes[c].get() + std::size_t(y) * std::size_t(width),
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
  for (int c = 0; c < 3; ++c) copied.planes[c] = planes[c].get();
  convertInPlace(ycbcrPlanesOf(copied), *conversion, int(frame.width), int(frame.height), 0, 0, frame, orientation,
                 rgb);
  return KORVANE_HEIF_OK;
}

}  // namespace

std::optional<int> decodeDirectly(const KorvaneByteReader& reader, const Container& container, const StoredFrame& frame,
                                  int orientation, std::int32_t threads,
                                  const std::function<std::uint8_t*()>& sampleMemory) {
  const auto layout = tileLayoutOf(reader, container, frame);
  if (!layout) return std::nullopt;
  const unsigned threadCount = unsigned(std::clamp<std::int32_t>(threads, 1, maxDecodeThreads));
  if (layout->tiles.size() == 1) {
    return decodeSingle(reader, container, *layout, frame, orientation, threadCount, sampleMemory);
  }
  std::uint8_t* rgb = sampleMemory();
  if (!rgb) return KORVANE_HEIF_TOO_LARGE;
  return decodeTiles(reader, container, *layout, frame, orientation, threadCount, rgb);
}

}  // namespace platform::heif
