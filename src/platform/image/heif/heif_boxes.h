// The HEIF container records the module reads itself, next to libheif: the item
// table, references, property associations and locations of the 'meta' box, and the
// EXIF density. libheif 1.15 does not expose irot/imir, 'tmap' items, grid inputs
// that are not flagged hidden, or the EXIF resolution, and it reads every item's data
// while parsing, so the module parses the boxes first and shields libheif from the
// coded data (heif_file.h).
//
// Pure functions over byte spans. Every length and count comes from the file: each is
// checked against the bytes that are there before it is used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/image/auxiliary.h"

namespace platform::heif {

using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// One box inside a parent's payload.
struct Box {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;      // of the box header, relative to the parent payload
  std::uint64_t size = 0;        // header included
  std::uint32_t headerSize = 0;  // 8, or 16 with a 64-bit size
};

// A top-level box header read at file offset `offset` from the first 16 bytes there
// (fewer at the end of the file). A size of 0 runs to `fileSize`. Nothing when the
// header is malformed or the box runs past the end of the file.
std::optional<Box> readBoxHeader(ByteSpan header, std::uint64_t offset, std::uint64_t fileSize);

// The children of a payload, in order. Nothing when one of them is malformed.
std::optional<std::vector<Box>> readChildren(ByteSpan payload, std::size_t maxChildren);

// The brands of an 'ftyp' payload.
struct FileType {
  std::uint32_t majorBrand = 0;
  std::vector<std::uint32_t> compatibleBrands;
};
std::optional<FileType> parseFileType(ByteSpan payload);

struct ItemInfo {
  std::uint32_t id = 0;
  std::uint32_t type = 0;  // 'hvc1', 'grid', 'Exif', 'mime', ...; 0 for versions 0 and 1
  bool hidden = false;
};

struct Reference {
  std::uint32_t type = 0;  // 'dimg', 'thmb', 'auxl', 'cdsc', ...
  std::uint32_t from = 0;
  std::vector<std::uint32_t> to;
};

struct Property {
  std::uint32_t type = 0;
  ByteSpan payload;  // into the meta bytes the records were parsed from
};

struct Association {
  std::uint32_t item = 0;
  std::vector<std::uint32_t> properties;  // 1-based indices into MetaRecords::properties, in order
};

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0: to the end of the file (or of 'idat')
};

struct ItemLocation {
  std::uint32_t item = 0;
  std::uint32_t constructionMethod = 0;  // 0 file offset, 1 'idat' offset, 2 item offset
  std::uint64_t baseOffset = 0;
  std::vector<Extent> extents;
};

struct MetaRecords {
  std::optional<std::uint32_t> primary;
  std::vector<ItemInfo> items;
  std::vector<Reference> references;
  std::vector<Property> properties;
  std::vector<Association> associations;
  std::vector<ItemLocation> locations;
  std::vector<std::vector<std::uint32_t>> alternatives;  // 'altr' entity groups
  ByteSpan itemData;  // 'idat' payload

  // Lookups by item id, filled by parseMeta so hostile counts stay linear.
  std::map<std::uint32_t, std::size_t> itemIndex;
  std::map<std::uint32_t, std::size_t> locationIndex;
  std::map<std::uint32_t, std::vector<std::uint32_t>> propertyIndex;

  const ItemInfo* item(std::uint32_t id) const;
  const ItemLocation* location(std::uint32_t id) const;
  // The item's properties in association order.
  std::vector<const Property*> propertiesOf(std::uint32_t id) const;
  // Items that `from` references with `type`, in order.
  std::vector<std::uint32_t> referencedBy(std::uint32_t from, std::uint32_t type) const;
  // Items that reference `to` with `type`.
  std::vector<std::uint32_t> referencing(std::uint32_t to, std::uint32_t type) const;
};

// Parses the payload of a 'meta' box (a full box: version and flags first). Nothing
// when a box it needs is malformed, a count exceeds its bytes, or an item id repeats.
std::optional<MetaRecords> parseMeta(ByteSpan metaPayload);

// EXIF-style orientation 1..8 of an item from its irot and imir properties, composed
// in association order.
int orientationOf(const MetaRecords& meta, std::uint32_t item);

// The images a viewer would show: image items that are not hidden, thumbnails,
// auxiliary images, inputs of a derived image, or 'tmap' items (the base image stands
// for its gain-mapped alternative); items of one 'altr' group count once; the primary
// item always counts. A reference from an item the file lacks links nothing, except
// that a lost thumbnail reference still claims, for its target, one image that no
// reference targets and no group holds, smaller than the target on both sides.
std::int32_t visibleImageCount(const MetaRecords& meta);

// The coded item a (possibly derived) item is built from: the item itself when coded,
// else the first input, followed a few levels deep. Nothing when there is none.
std::optional<std::uint32_t> codedItemOf(const MetaRecords& meta, std::uint32_t item);

// Fields of an 'hvcC' payload the header check needs.
struct HevcConfig {
  int chromaFormat = 0;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int lumaBits = 0;
};
std::optional<HevcConfig> parseHevcConfig(ByteSpan payload);

// The payload of an item's first 'hvcC'; empty when it has none.
ByteSpan hevcConfigOf(const MetaRecords& meta, std::uint32_t item);

// The size an 'ispe' payload declares; nothing when it is too short.
struct ImageExtent {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const ImageExtent&) const = default;
};
std::optional<ImageExtent> parseImageExtent(ByteSpan ispePayload);

// The size a 'clap' payload crops a decoded `picture` to when the crop is one every libheif
// computes alike and without rounding: whole sizes within the picture, kept from its
// top-left corner (as libheif's encoder pads a picture to whole coding blocks), and
// small enough that libheif's fractions stay exact. Nothing for any other crop.
std::optional<ImageExtent> topLeftCropOf(ByteSpan clapPayload, ImageExtent picture);

// Whether libheif 1.15 knows each value of a colour description (ITU-T H.273 codes):
// it hands out no nclx profile that has another, and its decoder refuses a stream that
// states one.
bool libheifKnowsColour(int primaries, int transfer, int matrix);

// The colour an item's 'colr' boxes declare: the ICC profile's bytes ('prof' or 'rICC')
// and the nclx description.
struct ColourBoxes {
  ByteSpan icc;  // into the meta bytes; empty when there is none
  bool hasNclx = false;
  int primaries = 0, transfer = 0, matrix = 0;
  bool fullRange = false;
  // Kinds of box declared: bit 0 an ICC profile, bit 1 nclx.
  unsigned kinds() const { return (icc.empty() ? 0u : 1u) | (hasNclx ? 2u : 0u); }
};

// The colour of an item when every 'colr' box it has reads plainly: at most one ICC
// and one nclx box, the nclx box whole and of values libheif knows. Nothing otherwise
// (two of a kind, another kind, a short box): libheif's answer would be its own.
std::optional<ColourBoxes> colourBoxesOf(const MetaRecords& meta, std::uint32_t item);

// Auxiliary data attached to an item ('auxl' references with an 'auxC' type).
platform::AuxiliarySet auxiliaryKindsOf(const MetaRecords& meta, std::uint32_t item);

// The reference type that stands in for a reference hidden from libheif.
inline constexpr char hiddenReferenceType[5] = "xref";

// Retypes, in place and with sizes unchanged, the entries of the 'iref' box inside a
// 'meta' payload that libheif 1.15 refuses whole files over and that the primary image
// does not need: every 'auxl' entry, and every other entry but 'dimg' that names an
// item `meta` lacks. A reader then sees unrelated items. Returns the number of entries
// retyped; nothing changes when the boxes cannot be walked.
std::size_t hideReferencesLibheifRefuses(std::span<std::uint8_t> metaPayload, const MetaRecords& meta);

// Resolution declared by EXIF IFD0 (XResolution, YResolution, ResolutionUnit), in dots
// per inch; 0 for an axis that declares none or has no absolute unit. `exif` is the
// item data of an 'Exif' item (a 4-byte offset to the TIFF header, then the header).
struct ExifDensity {
  double x = 0;
  double y = 0;
};
ExifDensity exifDensity(ByteSpan exif);

}  // namespace platform::heif
