/*
 * Turns the payload of a HEIF meta box into flat records and answers questions about single items
 * from them, such as orientation, colour, crop and auxiliary kinds, and how many images a viewer
 * would see. parseMeta splits the payload with readChildren, hands each known child to its own
 * parser, and builds the id indexes last; the lookups of MetaRecords, and the queries built on
 * them, work only once those indexes exist. Payloads are kept as spans into the caller's bytes, so
 * these must outlive the records. A fault found in a known child voids the whole result instead of
 * leaving partial records. hideReferencesLibheifRefuses alone writes to the bytes, guided by
 * records parsed from them beforehand.
 */
#include "platform/image/heif/heif_boxes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string_view>

#include "base/endian.h"
#include "platform/image/exif.h"

namespace platform::heif {
namespace {

// Bounds-checked big-endian reads over a span; every read says whether it fitted.
class Cursor {
 public:
  explicit Cursor(ByteSpan bytes) : bytes_(bytes) {}

  // The subtraction cannot wrap: skip and read check the count before they move position_, so it
  // never passes the end.
  std::size_t remaining() const { return bytes_.size() - position_; }
  std::size_t position() const { return position_; }
  ByteSpan rest() const { return bytes_.subspan(position_); }

  // The count is compared in 64 bits before it is narrowed, so a huge one is refused and not cut
  // down to a small step.
  bool skip(std::uint64_t count) {
    if (count > remaining()) return false;
    position_ += static_cast<std::size_t>(count);
    return true;
  }
  // Unsigned big-endian integer of 0 to 8 bytes.
  bool read(unsigned byteCount, std::uint64_t& value) {
    // On failure neither value nor the position changes. A byteCount of 0 succeeds with value 0,
    // which parseLocations needs for fields the file leaves out. The bytes 01 02 read with
    // byteCount 2 give 258.
    if (byteCount > 8 || byteCount > remaining()) return false;
    value = 0;
    for (unsigned i = 0; i < byteCount; ++i) value = (value << 8) | bytes_[position_ + i];
    position_ += byteCount;
    return true;
  }
  bool u8(std::uint32_t& value) { return narrow(1, value); }
  bool u16(std::uint32_t& value) { return narrow(2, value); }
  bool u32(std::uint32_t& value) { return narrow(4, value); }

 private:
  // Leaves value untouched when the bytes do not fit. The cast loses nothing, since u8, u16 and
  // u32 ask for 4 bytes at most.
  bool narrow(unsigned byteCount, std::uint32_t& value) {
    std::uint64_t wide = 0;
    if (!read(byteCount, wide)) return false;
    value = static_cast<std::uint32_t>(wide);
    return true;
  }

  ByteSpan bytes_;
  std::size_t position_ = 0;
};

// Enough for any real file; a count above it is a broken or hostile file.
constexpr std::size_t maxMetaChildren = 16384;
// Ends the walk of codedItemOf when derived images refer to each other in a circle.
constexpr std::size_t maxInheritanceDepth = 8;

// The box must come from readBoxHeader or readChildren over this same parent: its offset counts
// from the parent's start, and the checks made there keep both values in range. A box at offset 20
// with size 24 and an 8-byte header gives the 16 bytes from 28 on.
ByteSpan payloadOf(ByteSpan parent, const Box& box) {
  return parent.subspan(static_cast<std::size_t>(box.offset + box.headerSize),
                        static_cast<std::size_t>(box.size - box.headerSize));
}

// One 32-bit word holds both: the top byte is the version, the rest the flags. 0x02000001 is
// version 2 with flags 1.
bool readFullBoxHeader(Cursor& cursor, std::uint32_t& version, std::uint32_t& flags) {
  std::uint32_t word = 0;
  if (!cursor.u32(word)) return false;
  version = word >> 24;
  flags = word & 0xFFFFFF;
  return true;
}

bool parsePrimary(ByteSpan payload, MetaRecords& meta) {
  Cursor cursor(payload);
  std::uint32_t version = 0, flags = 0, id = 0;
  if (!readFullBoxHeader(cursor, version, flags)) return false;
  // Version 0 stores a 16-bit item id, later versions a 32-bit one.
  if (!(version == 0 ? cursor.u16(id) : cursor.u32(id))) return false;
  meta.primary = id;
  return true;
}

// Adds one item to the records. An item left untyped has type 0, which is neither a coded nor a
// derived image, so visibleImageCount passes over it unless it is the primary. Whatever follows
// the type is left unread.
bool parseItemInfoEntry(ByteSpan payload, MetaRecords& meta) {
  Cursor cursor(payload);
  std::uint32_t version = 0, flags = 0, id = 0, protection = 0, type = 0;
  if (!readFullBoxHeader(cursor, version, flags)) return false;
  if (!(version == 3 ? cursor.u32(id) : cursor.u16(id))) return false;
  if (!cursor.u16(protection)) return false;
  // Versions 0 and 1 describe files, not typed items; they stay untyped.
  if (version >= 2 && !cursor.u32(type)) return false;
  // Flag bit 0 marks the item hidden.
  meta.items.push_back({id, type, (flags & 1) != 0});
  return true;
}

bool parseItemInfo(ByteSpan payload, MetaRecords& meta) {
  Cursor cursor(payload);
  std::uint32_t version = 0, flags = 0, count = 0;
  if (!readFullBoxHeader(cursor, version, flags)) return false;
  // The count is read only to get past it, since its width depends on the version. The entries are
  // found by walking the child boxes, so a wrong count changes nothing.
  if (!(version == 0 ? cursor.u16(count) : cursor.u32(count))) return false;
  auto children = readChildren(cursor.rest(), maxMetaChildren);
  if (!children) return false;
  for (const Box& child : *children) {
    // Offsets in the children count from cursor.rest(), so nothing may be read from the cursor
    // between readChildren and this loop. Children of other types are passed over.
    if (child.type == fourcc("infe") && !parseItemInfoEntry(payloadOf(cursor.rest(), child), meta)) return false;
  }
  return true;
}

// Each child box is one reference: its box type says what kind of link it is, and its payload
// holds the item it comes from, a count and the target ids. The version of the outer box sets the
// id width for all of them.
bool parseReferences(ByteSpan payload, MetaRecords& meta) {
  Cursor cursor(payload);
  std::uint32_t version = 0, flags = 0;
  if (!readFullBoxHeader(cursor, version, flags)) return false;
  const unsigned idSize = version == 0 ? 2 : 4;
  auto children = readChildren(cursor.rest(), maxMetaChildren);
  if (!children) return false;
  for (const Box& child : *children) {
    Cursor entry(payloadOf(cursor.rest(), child));
    Reference reference;
    reference.type = child.type;
    std::uint64_t from = 0;
    std::uint32_t count = 0;
    if (!entry.read(idSize, from) || !entry.u16(count)) return false;
    // Comes before the reserve, so a false count cannot ask for memory the file does not back, and
    // it is why the reads in the loop below need no check. Three 2-byte ids need 6 bytes left.
    if (std::uint64_t(count) * idSize > entry.remaining()) return false;
    reference.from = static_cast<std::uint32_t>(from);
    reference.to.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint64_t to = 0;
      entry.read(idSize, to);
      reference.to.push_back(static_cast<std::uint32_t>(to));
    }
    meta.references.push_back(std::move(reference));
  }
  return true;
}

// Records which properties each item has, as indexes into the property list. The indexes are not
// checked against that list here; propertiesOf does so on lookup.
bool parseAssociations(ByteSpan payload, MetaRecords& meta) {
  Cursor cursor(payload);
  std::uint32_t version = 0, flags = 0, count = 0;
  if (!readFullBoxHeader(cursor, version, flags) || !cursor.u32(count)) return false;
  const unsigned idSize = version == 0 ? 2 : 4;
  // Flag bit 0 selects two-byte property indexes for the whole box.
  const unsigned indexSize = (flags & 1) ? 2 : 1;
  // Each entry takes at least an id and a count byte; a file has one entry per item.
  if (std::uint64_t(count) * (idSize + 1) > cursor.remaining()) return false;
  // Bounds the total over several ipma boxes, as each call adds to the same list.
  if (meta.associations.size() + count > maxMetaChildren) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    Association association;
    std::uint64_t item = 0;
    std::uint32_t associationCount = 0;
    if (!cursor.read(idSize, item) || !cursor.u8(associationCount)) return false;
    association.item = static_cast<std::uint32_t>(item);
    for (std::uint32_t j = 0; j < associationCount; ++j) {
      std::uint64_t value = 0;
      if (!cursor.read(indexSize, value)) return false;
      // The top bit marks the property essential; the rest is the index.
      const std::uint64_t index = value & (indexSize == 2 ? 0x7FFF : 0x7F);
      // Index 0 means no property and is dropped; real indexes start at 1. The byte 0x83 is an
      // essential property with index 3.
      if (index != 0) association.properties.push_back(static_cast<std::uint32_t>(index));
    }
    meta.associations.push_back(std::move(association));
  }
  return true;
}

// Works in two passes, all ipco children and then all ipma children. Properties of every type are
// kept, known or not, because an association names a property by its place in the list: leaving
// one out would shift all that follow.
bool parseProperties(ByteSpan payload, MetaRecords& meta) {
  auto children = readChildren(payload, maxMetaChildren);
  if (!children) return false;
  for (const Box& child : *children) {
    if (child.type == fourcc("ipco")) {
      ByteSpan container = payloadOf(payload, child);
      auto properties = readChildren(container, maxMetaChildren);
      if (!properties) return false;
      for (const Box& property : *properties) {
        meta.properties.push_back({property.type, payloadOf(container, property)});
      }
    }
  }
  for (const Box& child : *children) {
    if (child.type == fourcc("ipma") && !parseAssociations(payloadOf(payload, child), meta)) return false;
  }
  return true;
}

// A size of 0 means the field is absent; read then takes no bytes and gives 0.
bool validFieldSize(std::uint32_t size) { return size == 0 || size == 4 || size == 8; }

// Reads where the data of each item lies: a construction method, a base offset and a list of
// extents. The widths of the offset, length, base offset and index fields are declared once at the
// start and hold for all items.
bool parseLocations(ByteSpan payload, MetaRecords& meta) {
  Cursor cursor(payload);
  std::uint32_t version = 0, flags = 0, sizes = 0, moreSizes = 0, count = 0;
  if (!readFullBoxHeader(cursor, version, flags) || version > 2) return false;
  if (!cursor.u8(sizes) || !cursor.u8(moreSizes)) return false;
  // Each half byte is one field width: sizes 0x48 means 4-byte offsets and 8-byte lengths, and
  // moreSizes 0x40 means 4-byte base offsets.
  const std::uint32_t offsetSize = sizes >> 4, lengthSize = sizes & 15, baseOffsetSize = moreSizes >> 4;
  // In version 0 the low half byte is not an index width, so it is ignored and extents have no
  // index.
  const std::uint32_t indexSize = version >= 1 ? (moreSizes & 15) : 0;
  if (!validFieldSize(offsetSize) || !validFieldSize(lengthSize) || !validFieldSize(baseOffsetSize) ||
      !validFieldSize(indexSize)) {
    return false;
  }
  if (!(version < 2 ? cursor.u16(count) : cursor.u32(count))) return false;
  // Each item takes at least its id, a reference index and an extent count.
  if (std::uint64_t(count) * 6 > cursor.remaining() || count > maxMetaChildren) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    ItemLocation location;
    std::uint64_t item = 0;
    std::uint32_t word = 0, dataReference = 0, extentCount = 0;
    if (!cursor.read(version < 2 ? 2 : 4, item)) return false;
    location.item = static_cast<std::uint32_t>(item);
    if (version >= 1) {
      if (!cursor.u16(word)) return false;
      // Only the low 4 bits carry the method. In version 0 the field does not exist and the
      // location keeps its default.
      location.constructionMethod = word & 15;
    }
    if (!cursor.u16(dataReference) || !cursor.read(baseOffsetSize, location.baseOffset) ||
        !cursor.u16(extentCount)) {
      return false;
    }
    const std::uint64_t extentSize = indexSize + offsetSize + lengthSize;
    // Checked before the reserve, in 64 bits. With no index, 4-byte offsets and 4-byte lengths, an
    // extent takes 8 bytes, so two extents need 16 bytes left.
    if (extentCount * extentSize > cursor.remaining()) return false;
    location.extents.reserve(extentCount);
    for (std::uint32_t j = 0; j < extentCount; ++j) {
      Extent extent;
      std::uint64_t index = 0;
      // The index is read only to step over it; the records keep offset and length.
      if (!cursor.read(indexSize, index) || !cursor.read(offsetSize, extent.offset) ||
          !cursor.read(lengthSize, extent.length)) {
        return false;
      }
      location.extents.push_back(extent);
    }
    meta.locations.push_back(std::move(location));
  }
  return true;
}

// Keeps the member ids of "altr" groups, whose members stand in for one another. Groups of other
// types are skipped, and the group's own id is read only to get past it.
bool parseGroups(ByteSpan payload, MetaRecords& meta) {
  auto children = readChildren(payload, maxMetaChildren);
  if (!children) return false;
  for (const Box& child : *children) {
    if (child.type != fourcc("altr")) continue;
    Cursor cursor(payloadOf(payload, child));
    std::uint32_t version = 0, flags = 0, group = 0, count = 0;
    if (!readFullBoxHeader(cursor, version, flags) || !cursor.u32(group) || !cursor.u32(count)) return false;
    if (std::uint64_t(count) * 4 > cursor.remaining() || count > maxMetaChildren) return false;
    std::vector<std::uint32_t> entities(count);
    // These reads cannot fail, because the check above made sure that 4 bytes per entity are left.
    for (auto& entity : entities) cursor.u32(entity);
    meta.alternatives.push_back(std::move(entities));
  }
  return true;
}

// Item types that hold a picture of their own. They count as images whether or not a decoder for
// them is at hand.
bool isCodedImageType(std::uint32_t type) {
  static constexpr std::array types = {fourcc("hvc1"), fourcc("av01"), fourcc("avc1"), fourcc("jpeg"),
                                       fourcc("j2k1"), fourcc("vvc1"), fourcc("evc1"), fourcc("unci")};
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Item types built from other items, which they name through "dimg" references in input order.
bool isDerivedImageType(std::uint32_t type) {
  return type == fourcc("grid") || type == fourcc("iovl") || type == fourcc("iden") || type == fourcc("tmap");
}

// Orientation transforms as 2x2 matrices on pixel coordinates centred on the image, y down.
using Matrix = std::array<int, 4>;  // row-major a b / c d: (x, y) -> (a x + b y, c x + d y)

// Entry i is orientation i + 1, which orientationOf relies on when it turns a matrix back into a
// number. The order must not change.
constexpr std::array<Matrix, 8> orientationMatrices = {{
    {1, 0, 0, 1},     // 1
    {-1, 0, 0, 1},    // 2 left-right mirror
    {-1, 0, 0, -1},   // 3 half turn
    {1, 0, 0, -1},    // 4 top-bottom mirror
    {0, 1, 1, 0},     // 5 transpose
    {0, -1, 1, 0},    // 6 quarter turn clockwise
    {0, -1, -1, 0},   // 7 transverse
    {0, 1, -1, 0},    // 8 quarter turn anticlockwise
}};

// The product applies b first and then a, so a later transform goes on the left.
Matrix multiply(const Matrix& a, const Matrix& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}

// The result points into the property's payload. Without a NUL the text runs to the end of the
// payload; a payload too short for version and flags gives an empty view, which matches no known
// kind.
std::string_view auxiliaryType(const Property& property) {
  // auxC is a full box: version and flags, then a NUL-terminated URN.
  if (property.payload.size() < 4) return {};
  ByteSpan text = property.payload.subspan(4);
  auto end = std::find(text.begin(), text.end(), std::uint8_t(0));
  return {reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(end - text.begin())};
}

// Compares only the start and the end, so the part between them, such as a year, may be anything.
bool isAppleAuxiliary(std::string_view urn, std::string_view kind) {
  constexpr std::string_view prefix = "urn:com:apple:photo:";
  return urn.starts_with(prefix) && urn.ends_with(kind);
}

// Makers name their gain maps alike under their own namespace ("...:photo:<year>:aux:hdrgainmap").
bool isMakerGainMap(std::string_view urn) {
  return (urn.starts_with("urn:com:apple:photo:") || urn.starts_with("urn:com:samsung:photo:")) &&
         urn.ends_with(":aux:hdrgainmap");
}

}  // namespace

// Reads one box header and checks that the box fits its surroundings. offset and fileSize are in
// the same coordinates, those of the file or, when called by readChildren, of the enclosing
// payload; header needs to hold only the header's own bytes.
std::optional<Box> readBoxHeader(ByteSpan header, std::uint64_t offset, std::uint64_t fileSize) {
  Cursor cursor(header);
  std::uint32_t size32 = 0;
  Box box;
  box.offset = offset;
  if (offset > fileSize || !cursor.u32(size32) || !cursor.u32(box.type)) return std::nullopt;
  box.headerSize = 8;
  // A size of 1 means the real size follows as 64 bits, making the header 16 bytes long; 0 means
  // the box runs to the end of the enclosing space.
  if (size32 == 1) {
    if (!cursor.read(8, box.size)) return std::nullopt;
    box.headerSize = 16;
  } else if (size32 == 0) {
    box.size = fileSize - offset;
  } else {
    box.size = size32;
  }
  // The lower bound keeps payload lengths from wrapping and makes each step of readChildren move
  // on by at least 8 bytes. A stated size of 4, for one, is refused. fileSize - offset cannot
  // wrap, as offset was checked above.
  if (box.size < box.headerSize || box.size > fileSize - offset) return std::nullopt;
  return box;
}

// Lists the boxes laid end to end in the payload, with offsets from its start. It is all or
// nothing: one bad header, or one box more than maxChildren, gives nothing. An empty payload gives
// an empty list.
std::optional<std::vector<Box>> readChildren(ByteSpan payload, std::size_t maxChildren) {
  std::vector<Box> children;
  std::uint64_t offset = 0;
  // Fewer than 8 bytes left cannot hold a box: trailing padding, ignored.
  while (payload.size() - offset >= 8) {
    if (children.size() >= maxChildren) return std::nullopt;
    auto box = readBoxHeader(payload.subspan(static_cast<std::size_t>(offset)), offset, payload.size());
    if (!box) return std::nullopt;
    children.push_back(*box);
    // Stays within the payload, since readBoxHeader refused a box reaching past the end; the
    // subtraction in the loop condition depends on that.
    offset += box->size;
  }
  return children;
}

std::optional<FileType> parseFileType(ByteSpan payload) {
  Cursor cursor(payload);
  FileType type;
  std::uint32_t minorVersion = 0;
  if (!cursor.u32(type.majorBrand) || !cursor.u32(minorVersion)) return std::nullopt;
  // Brands are read until fewer than 4 bytes are left, so one to three stray bytes at the end are
  // ignored.
  std::uint32_t brand = 0;
  while (cursor.u32(brand)) type.compatibleBrands.push_back(brand);
  return type;
}

// Finds items through itemIndex, which parseMeta fills. The pointer goes into the items vector and
// holds only while that vector is unchanged.
const ItemInfo* MetaRecords::item(std::uint32_t id) const {
  auto found = itemIndex.find(id);
  return found == itemIndex.end() ? nullptr : &items[found->second];
}

const ItemLocation* MetaRecords::location(std::uint32_t id) const {
  auto found = locationIndex.find(id);
  return found == locationIndex.end() ? nullptr : &locations[found->second];
}

// Returns the properties in the order they were associated, which matters to orientationOf.
// Indexes count from 1, and those outside the list are skipped: with 5 properties, index 6 adds
// nothing.
std::vector<const Property*> MetaRecords::propertiesOf(std::uint32_t id) const {
  std::vector<const Property*> found;
  auto indices = propertyIndex.find(id);
  if (indices == propertyIndex.end()) return found;
  for (std::uint32_t index : indices->second) {
    if (index >= 1 && index <= properties.size()) found.push_back(&properties[index - 1]);
  }
  return found;
}

// Targets keep their stored order, and several references of the same kind from one item are
// joined. Callers depend on the order, as the first "dimg" input has a special part.
std::vector<std::uint32_t> MetaRecords::referencedBy(std::uint32_t from, std::uint32_t type) const {
  std::vector<std::uint32_t> found;
  for (const auto& reference : references) {
    if (reference.from == from && reference.type == type) found.insert(found.end(), reference.to.begin(), reference.to.end());
  }
  return found;
}

// The reverse of referencedBy: looks for the items whose references name this one. An item that
// names it twice within one reference is listed once.
std::vector<std::uint32_t> MetaRecords::referencing(std::uint32_t to, std::uint32_t type) const {
  std::vector<std::uint32_t> found;
  for (const auto& reference : references) {
    if (reference.type == type && std::find(reference.to.begin(), reference.to.end(), to) != reference.to.end()) {
      found.push_back(reference.from);
    }
  }
  return found;
}

std::optional<MetaRecords> parseMeta(ByteSpan metaPayload) {
  Cursor cursor(metaPayload);
  std::uint32_t version = 0, flags = 0;
  if (!readFullBoxHeader(cursor, version, flags)) return std::nullopt;
  ByteSpan body = cursor.rest();
  auto children = readChildren(body, maxMetaChildren);
  if (!children) return std::nullopt;

  MetaRecords meta;
  // Holds the types met so far. Only iprp is let through again, and properties of a further one
  // are added after those already listed.
  std::set<std::uint32_t> seen;
  for (const Box& child : *children) {
    // The first box of each kind counts, as in libheif; repeats are ignored.
    if (!seen.insert(child.type).second && child.type != fourcc("iprp")) continue;
    ByteSpan payload = payloadOf(body, child);
    bool ok = true;
    switch (child.type) {
      case fourcc("pitm"): ok = parsePrimary(payload, meta); break;
      case fourcc("iinf"): ok = parseItemInfo(payload, meta); break;
      case fourcc("iref"): ok = parseReferences(payload, meta); break;
      case fourcc("iprp"): ok = parseProperties(payload, meta); break;
      case fourcc("iloc"): ok = parseLocations(payload, meta); break;
      case fourcc("grpl"): ok = parseGroups(payload, meta); break;
      case fourcc("idat"): meta.itemData = payload; break;
      default: break;
    }
    // One known box that cannot be read voids the whole meta box, so callers never see half-filled
    // records.
    if (!ok) return std::nullopt;
  }
  // The indexes are built after all children are read, because the boxes may come in any order.
  // Two items with the same id make the records ambiguous, so nothing is returned.
  for (std::size_t i = 0; i < meta.items.size(); ++i) {
    if (!meta.itemIndex.emplace(meta.items[i].id, i).second) return std::nullopt;
  }
  // An item located twice keeps its first location.
  for (std::size_t i = 0; i < meta.locations.size(); ++i) meta.locationIndex.emplace(meta.locations[i].item, i);
  // Several association entries for one item are joined in file order.
  for (const auto& association : meta.associations) {
    auto& indices = meta.propertyIndex[association.item];
    indices.insert(indices.end(), association.properties.begin(), association.properties.end());
  }
  return meta;
}

// Combines the rotations and mirrors of an item, in property order, into one orientation from 1 to
// 8. One anticlockwise turn gives 8; followed by a left-right mirror it gives 7, while the same
// mirror before the turn gives 5. An item without such properties gives 1.
int orientationOf(const MetaRecords& meta, std::uint32_t item) {
  Matrix total = orientationMatrices[0];
  for (const Property* property : meta.propertiesOf(item)) {
    if (property->payload.empty()) continue;
    const std::uint8_t value = property->payload[0];
    if (property->type == fourcc("irot")) {
      // Anticlockwise quarter turns.
      for (int turn = 0; turn < (value & 3); ++turn) total = multiply(orientationMatrices[7], total);
    } else if (property->type == fourcc("imir")) {
      // Axis 0 exchanges top and bottom, 1 left and right (as libheif and Apple read it).
      total = multiply(orientationMatrices[(value & 1) ? 1 : 3], total);
    }
  }
  // Products of these eight matrices are again among the eight, so the search finds a match.
  for (std::size_t i = 0; i < orientationMatrices.size(); ++i) {
    if (orientationMatrices[i] == total) return static_cast<int>(i + 1);
  }
  return 1;
}

namespace {

// The first "ispe" property decides: if it is too short the size is unknown, and later ones are
// not tried.
std::optional<ImageExtent> extentOf(const MetaRecords& meta, std::uint32_t item) {
  for (const Property* property : meta.propertiesOf(item)) {
    if (property->type == fourcc("ispe")) return parseImageExtent(property->payload);
  }
  return std::nullopt;
}

// The visible image a thumbnail reference lost when its own item is missing: one that
// no reference names as its target and no group holds, smaller than the target on both
// sides, as a thumbnail is. Nothing when there is none or the sizes are not declared.
std::optional<std::uint32_t> lostThumbnailOf(const MetaRecords& meta, const std::set<std::uint32_t>& visible,
                                             std::uint32_t target) {
  const auto targetExtent = extentOf(meta, target);
  if (!targetExtent) return std::nullopt;
  // Looks at all references, also those that come from missing items, and at all groups of
  // alternatives.
  const auto named = [&](std::uint32_t id) {
    for (const auto& reference : meta.references) {
      if (std::find(reference.to.begin(), reference.to.end(), id) != reference.to.end()) return true;
    }
    for (const auto& group : meta.alternatives) {
      if (std::find(group.begin(), group.end(), id) != group.end()) return true;
    }
    return false;
  };
  // The set is sorted, so the fitting image with the lowest id is taken. The primary is never a
  // candidate. For a 4032 x 3024 target, 320 x 240 fits but 4032 x 240 does not, as both sides
  // must be smaller.
  for (std::uint32_t id : visible) {
    if (id == target || (meta.primary && id == *meta.primary) || named(id)) continue;
    const auto extent = extentOf(meta, id);
    if (extent && extent->width < targetExtent->width && extent->height < targetExtent->height) return id;
  }
  return std::nullopt;
}

}  // namespace

// Counts what a viewer would show: it gathers the items that only serve others, collects the
// remaining pictures, takes out thumbnails whose reference is broken, and then counts each group
// of alternatives once. A grid of 48 tiles with one thumbnail has 50 items: "dimg" excludes the
// tiles, "thmb" the thumbnail, and the count is 1.
std::int32_t visibleImageCount(const MetaRecords& meta) {
  const auto exists = [&](std::uint32_t id) { return meta.item(id) != nullptr; };
  std::set<std::uint32_t> excluded;
  std::vector<std::uint32_t> thumbnailTargetsLost;
  for (const auto& reference : meta.references) {
    // A reference from a missing item links nothing: its targets stay what they are.
    if (!exists(reference.from)) {
      if (reference.type == fourcc("thmb")) {
        for (std::uint32_t to : reference.to)
          if (exists(to)) thumbnailTargetsLost.push_back(to);
      }
      continue;
    }
    if (reference.type == fourcc("thmb") || reference.type == fourcc("auxl")) {
      // The item says what it is, even of a target that is missing.
      excluded.insert(reference.from);
    } else if (reference.type == fourcc("dimg")) {
      // Not null, since references from missing items were dealt with above.
      const ItemInfo* derived = meta.item(reference.from);
      // A tone-mapped item's first input is the base image the viewer shows.
      const bool toneMap = derived->type == fourcc("tmap");
      // Inputs of a derived image are parts of it and do not count on their own. For a "tmap" item
      // the first input stays and the item itself is skipped below, so the pair counts as one
      // image.
      for (std::size_t i = toneMap ? 1 : 0; i < reference.to.size(); ++i) excluded.insert(reference.to[i]);
    }
  }
  std::set<std::uint32_t> visible;
  for (const auto& info : meta.items) {
    if (info.hidden || excluded.count(info.id) || info.type == fourcc("tmap")) continue;
    if (isCodedImageType(info.type) || isDerivedImageType(info.type)) visible.insert(info.id);
  }
  // The primary counts even when it is hidden, excluded or of an unknown type.
  if (meta.primary && meta.item(*meta.primary)) visible.insert(*meta.primary);
  // A thumbnail reference that names its target but not itself still tells that the
  // target has a thumbnail: the one image that fits is that thumbnail.
  for (std::uint32_t target : thumbnailTargetsLost) {
    // Erasing at once means that two broken references with the same target can take out two
    // different images.
    if (auto thumbnail = lostThumbnailOf(meta, visible, target)) visible.erase(*thumbnail);
  }

  // Alternatives of one another show as one image.
  std::map<std::uint32_t, std::size_t> groupOf;
  for (std::size_t g = 0; g < meta.alternatives.size(); ++g) {
    for (std::uint32_t member : meta.alternatives[g]) {
      // An item in several groups stays with the first. Members that are not visible are left out,
      // so they cannot use up their group's one count.
      if (visible.count(member)) groupOf.emplace(member, g);
    }
  }
  std::int32_t count = 0;
  std::set<std::size_t> groupsCounted;
  for (std::uint32_t id : visible) {
    auto group = groupOf.find(id);
    // The insert succeeds only for the first member met of each group. With visible items 1, 2 and
    // 3, of which 1 and 2 are alternatives, the count is 2.
    if (group == groupOf.end() || groupsCounted.insert(group->second).second) ++count;
  }
  return count;
}

// Follows the first "dimg" input down to an item that is not derived, and returns that item
// whatever its type. A grid over items 1 to 48 gives 1. A missing item, a derived one without
// inputs, or a chain that is too long gives nothing.
std::optional<std::uint32_t> codedItemOf(const MetaRecords& meta, std::uint32_t item) {
  for (std::size_t depth = 0; depth < maxInheritanceDepth; ++depth) {
    const ItemInfo* info = meta.item(item);
    if (!info) return std::nullopt;
    if (!isDerivedImageType(info->type)) return item;
    auto inputs = meta.referencedBy(item, fourcc("dimg"));
    if (inputs.empty()) return std::nullopt;
    item = inputs.front();
  }
  return std::nullopt;
}

std::optional<HevcConfig> parseHevcConfig(ByteSpan payload) {
  // configurationVersion .. parallelismType take 16 bytes; chroma format and luma depth follow.
  if (payload.size() < 18) return std::nullopt;
  // The low two bits of byte 16 are the chroma format, and the low three bits of byte 17 the luma
  // depth less 8: 0xFA gives 2, so 10 bits.
  return HevcConfig{payload[16] & 3, (payload[17] & 7) + 8};
}

// The span points into the bytes the records were parsed from; it is empty when the item has no
// such property.
ByteSpan hevcConfigOf(const MetaRecords& meta, std::uint32_t item) {
  for (const Property* property : meta.propertiesOf(item)) {
    if (property->type == fourcc("hvcC")) return property->payload;
  }
  return {};
}

std::optional<ImageExtent> parseImageExtent(ByteSpan ispePayload) {
  // Version and flags, then 32-bit width and height.
  if (ispePayload.size() < 12) return std::nullopt;
  return ImageExtent{base::bigEndian32(ispePayload.data() + 4), base::bigEndian32(ispePayload.data() + 8)};
}

// Gives the cropped size when the crop keeps the picture's top left corner, so that cutting off
// the right and bottom edges is enough. Crops that start elsewhere, have fractional sizes or reach
// beyond the picture give nothing.
std::optional<ImageExtent> topLeftCropOf(ByteSpan clapPayload, ImageExtent picture) {
  // Width, height and the two offsets of the centre, each a numerator and a denominator.
  if (clapPayload.size() < 32) return std::nullopt;
  const auto field = [&](int i) { return std::int64_t(base::bigEndian32(clapPayload.data() + 4 * i)); };
  // Offsets are signed: a crop that keeps the top left corner has its centre left of and above the
  // picture's centre, so they are negative or zero.
  const auto offset = [&](int i) { return std::int64_t(std::int32_t(base::bigEndian32(clapPayload.data() + 4 * i))); };
  // libheif halves fractions past 65536 and sums them in 32 bits: below that all is exact.
  constexpr std::int64_t exactBelow = 32768;
  const std::int64_t width = field(0), height = field(2);
  if (field(1) != 1 || field(3) != 1 || width < 1 || height < 1 || width > picture.width ||
      height > picture.height || picture.width >= exactBelow || picture.height >= exactBelow) {
    return std::nullopt;
  }
  // The left edge, offset + (picture - 1) / 2 - (width - 1) / 2, is 0 exactly when
  // 2 * offset = (width - picture) * denominator; the top edge alike.
  const auto keepsCorner = [](std::int64_t numerator, std::int64_t denominator, std::int64_t kept,
                              std::int64_t whole) {
    // Multiplying out avoids fractions. Keeping 4000 of 4032 columns needs an offset of -16:
    // stored as -32 / 2, both sides are -64.
    return (denominator == 1 || denominator == 2) && 2 * numerator == (kept - whole) * denominator;
  };
  if (!keepsCorner(offset(4), field(5), width, picture.width) ||
      !keepsCorner(offset(6), field(7), height, picture.height)) {
    return std::nullopt;
  }
  return ImageExtent{width, height};
}

// Each code is looked up on its own, so any combination of listed codes passes. One unlisted code,
// such as primaries 3, refuses the triple.
bool libheifKnowsColour(int primaries, int transfer, int matrix) {
  const auto in = [](int value, std::initializer_list<int> known) {
    return std::find(known.begin(), known.end(), value) != known.end();
  };
  return in(primaries, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 22}) &&
         in(transfer, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}) &&
         in(matrix, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
}

// Accepts at most one ICC profile and one nclx description. A repeat, another kind, a payload that
// is too short or a code libheif does not know gives nothing for the whole item. An item without
// "colr" gives an empty result, which is different from nothing.
std::optional<ColourBoxes> colourBoxesOf(const MetaRecords& meta, std::uint32_t item) {
  ColourBoxes colour;
  bool icc = false;
  for (const Property* property : meta.propertiesOf(item)) {
    if (property->type != fourcc("colr")) continue;
    const ByteSpan p = property->payload;
    if (p.size() < 4) return std::nullopt;
    const std::uint32_t kind = base::bigEndian32(p.data());
    if (kind == fourcc("prof") || kind == fourcc("rICC")) {
      if (icc) return std::nullopt;
      icc = true;
      // The profile starts after the 4-byte kind and is a view into the property, not a copy.
      colour.icc = p.subspan(4);
    } else if (kind == fourcc("nclx")) {
      // The 11 bytes are the 4-byte kind, three 16-bit codes and one byte whose top bit is the
      // full range flag.
      if (colour.hasNclx || p.size() < 11) return std::nullopt;
      colour.hasNclx = true;
      colour.primaries = base::bigEndian16(p.data() + 4);
      colour.transfer = base::bigEndian16(p.data() + 6);
      colour.matrix = base::bigEndian16(p.data() + 8);
      colour.fullRange = (p[10] & 0x80) != 0;
      if (!libheifKnowsColour(colour.primaries, colour.transfer, colour.matrix)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return colour;
}

// An "auxl" reference runs from the auxiliary item to the image it belongs to, so the search goes
// backwards from the image. URNs that match none of the tests add nothing.
platform::AuxiliarySet auxiliaryKindsOf(const MetaRecords& meta, std::uint32_t item) {
  using platform::Auxiliary;
  platform::AuxiliarySet kinds;
  for (std::uint32_t auxiliary : meta.referencing(item, fourcc("auxl"))) {
    for (const Property* property : meta.propertiesOf(auxiliary)) {
      if (property->type != fourcc("auxC")) continue;
      const std::string_view urn = auxiliaryType(*property);
      if (urn == "urn:mpeg:hevc:2015:auxid:1" || urn == "urn:mpeg:avc:2015:auxid:1" ||
          urn == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha") {
        kinds.add(Auxiliary::alpha);
      } else if (urn == "urn:mpeg:hevc:2015:auxid:2" || urn == "urn:mpeg:avc:2015:auxid:2" ||
                 urn == "urn:mpeg:mpegB:cicp:systems:auxiliary:depth" || isAppleAuxiliary(urn, ":aux:depth")) {
        kinds.add(Auxiliary::depth);
      } else if (isAppleAuxiliary(urn, ":aux:disparity")) {
        kinds.add(Auxiliary::disparity);
      } else if (isMakerGainMap(urn)) {
        kinds.add(Auxiliary::hdrGainMap);
      } else if (isAppleAuxiliary(urn, ":aux:portraiteffectsmatte")) {
        kinds.add(Auxiliary::portraitMatte);
      }
    }
  }
  return kinds;
}

namespace {

// 0 stands for a density that is missing or has no usable unit.
ExifDensity densityOf(const platform::ExifFacts& facts) {
  return {facts.dpi(facts.xResolution).value_or(0.0), facts.dpi(facts.yResolution).value_or(0.0)};
}

}  // namespace

// The first 4 bytes say how far after them the TIFF header starts: with 6 bytes of "Exif" and two
// NULs in between, the value is 6 and the header is at byte 10. If no header is found there, the
// start of the data is searched.
ExifDensity exifDensity(ByteSpan exif) {
  if (exif.size() < 4) return {};
  // Held in 64 bits so that adding 4 below cannot wrap.
  const std::uint64_t skip = base::bigEndian32(exif.data());
  if (skip <= exif.size() - 4) {
    const auto tiff = exif.subspan(static_cast<std::size_t>(4 + skip));
    if (platform::TiffView::open(tiff)) return densityOf(platform::parseExif(tiff));
  }
  // Some writers get the offset wrong: look for the TIFF header near the start.
  const std::size_t window = std::min<std::size_t>(exif.size(), 64);
  // A TIFF header takes 8 bytes, so the last start tried is 56. The first header found is used,
  // even if it yields no density.
  for (std::size_t start = 0; start + 8 <= window; ++start) {
    const auto tiff = exif.subspan(start);
    if (platform::TiffView::open(tiff)) return densityOf(platform::parseExif(tiff));
  }
  return {};
}

// Renames references in place by overwriting their 4-byte type, so no size or offset in the file
// changes. meta must have been parsed from these same bytes; it holds copies of the reference
// types and still shows the old ones afterwards. Returns how many were renamed.
std::size_t hideReferencesLibheifRefuses(std::span<std::uint8_t> metaPayload, const MetaRecords& meta) {
  if (metaPayload.size() < 4) return 0;
  const ByteSpan children = ByteSpan(metaPayload).subspan(4);  // after version and flags
  auto boxes = readChildren(children, maxMetaChildren);
  if (!boxes) return 0;
  std::size_t hidden = 0;
  for (const Box& box : *boxes) {
    // A box without room for version and flags is skipped, as the length computed below would
    // wrap.
    if (box.type != fourcc("iref") || box.size < box.headerSize + 4) continue;
    // Box offsets count from after the version and flags of the meta box, hence the first 4. An
    // iref at offset 100 with an 8-byte header has its first reference at 4 + 100 + 8 + 4 = 116.
    const std::uint64_t irefPayload = 4 + box.offset + box.headerSize + 4;  // after its version and flags
    const unsigned idSize = metaPayload[4 + box.offset + box.headerSize] == 0 ? 2 : 4;
    const ByteSpan references = ByteSpan(metaPayload).subspan(irefPayload, box.size - box.headerSize - 4);
    auto entries = readChildren(references, maxMetaChildren);
    if (!entries) return 0;
    for (const Box& entry : *entries) {
      // A missing input is the derived image's own damage, for its decode to report.
      bool hide = entry.type == fourcc("auxl");
      // Every "auxl" reference is hidden and every "dimg" one stays. Others are hidden when the
      // item they come from or one of their targets does not exist.
      if (entry.type != fourcc("dimg")) {
        Cursor ids(payloadOf(references, entry));
        std::uint64_t id = 0;
        std::uint32_t count = 0;
        if (ids.read(idSize, id) && ids.u16(count)) {
          hide = hide || !meta.item(static_cast<std::uint32_t>(id));
          for (std::uint32_t i = 0; i < count && ids.read(idSize, id); ++i)
            hide = hide || !meta.item(static_cast<std::uint32_t>(id));
        }
      }
      if (!hide) continue;
      // The type follows the 4-byte size field, also in a box with a 64-bit size. For the first
      // reference in the example above it is at 120.
      std::uint8_t* type = metaPayload.data() + irefPayload + entry.offset + 4;
      std::memcpy(type, hiddenReferenceType, 4);
      ++hidden;
    }
  }
  return hidden;
}

}  // namespace platform::heif
