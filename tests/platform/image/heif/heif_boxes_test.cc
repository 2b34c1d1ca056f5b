// The module's own box records on hand-built boxes: what libheif-written fixtures
// cannot show (alternative groups, hostile counts, EXIF layouts).
#include "platform/image/heif/heif_boxes.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "iso_box_writer.h"

namespace {

using namespace platform::heif;
using Bytes = std::vector<std::uint8_t>;

using iso_box_writer::box;
using iso_box_writer::fullBox;
using iso_box_writer::join;
using iso_box_writer::put;

// A meta payload (version and flags first) with the given items, references,
// properties and associations (1-based indices per item, in order).
Bytes metaPayload(std::uint32_t primary, const std::vector<iso_box_writer::Item>& items,
                  const std::vector<iso_box_writer::Reference>& refs, const std::vector<Bytes>& properties = {},
                  const std::vector<iso_box_writer::Association>& associations = {}, const Bytes& extra = {}) {
  // Version 0 of pitm holds a 16-bit item id, hence two bytes; a primary above 65535 would not
  // fit.
  Bytes primaryId;
  put(primaryId, primary, 2);
  Bytes payload;
  put(payload, 0, 4);
  // There is no header of the meta box itself: parseMeta starts at the four version and flag
  // bytes, and the child boxes follow them directly.
  return join({payload, fullBox("pitm", 0, primaryId), iso_box_writer::itemInfo(items),
               iso_box_writer::itemReferences(refs), iso_box_writer::itemProperties(properties, associations, 1),
               extra});
}

// The count is taken from the list, so it agrees with the ids that follow: altr(9, {1, 2}) writes
// 9, 2, 1, 2 as 32-bit numbers after the version and flags. A group whose count lies is written by
// hand in RefusesCountsBeyondTheBytes.
Bytes altr(std::uint32_t group, std::vector<std::uint32_t> members) {
  Bytes entry;
  put(entry, group, 4);
  put(entry, members.size(), 4);
  for (std::uint32_t member : members) put(entry, member, 4);
  return box("grpl", fullBox("altr", 0, entry));
}

// Each case leaves out items for a different reason. In the second, item 1 alone remains of five:
// 2 carries the hidden flag, 3 is the source of a thumbnail reference, and 4 and 5 are not images.
// In the overlay case 1 and 2 are inputs of derived images, so 3 and 4 are what is counted. With
// alternatives, 1 and 2 count as one and 3 adds the second.
TEST(HeifBoxes, CountsTheImagesAViewerWouldShow) {
  struct Case {
    const char* what;
    Bytes meta;
    int count;
  } cases[] = {
      {"two visible images", metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}}, {}), 2},
      {"hidden, thumbnail and metadata items",
       metaPayload(1, {{1, "hvc1"}, {2, "hvc1", true}, {3, "hvc1"}, {4, "Exif"}, {5, "mime"}},
                   {{"thmb", 3, {1}}, {"cdsc", 4, {1}}}),
       1},
      {"auxiliary image not hidden", metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}}, {{"auxl", 2, {1}}}), 1},
      {"grid tiles not hidden", metaPayload(3, {{1, "hvc1"}, {2, "hvc1"}, {3, "grid"}}, {{"dimg", 3, {1, 2}}}), 1},
      {"overlay and identity inputs",
       metaPayload(3, {{1, "hvc1"}, {2, "hvc1"}, {3, "iovl"}, {4, "iden"}}, {{"dimg", 3, {1, 2}}, {"dimg", 4, {1}}}), 2},
      {"tone map keeps its base image, drops its gain map",
       metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}, {3, "tmap"}}, {{"dimg", 3, {1, 2}}}), 1},
      {"a hidden primary still counts", metaPayload(1, {{1, "hvc1", true}, {2, "hvc1"}}, {}), 2},
      {"alternatives count once",
       metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}, {3, "hvc1"}}, {}, {}, {}, altr(9, {1, 2})), 2},
  };
  for (const Case& c : cases) {
    auto meta = parseMeta(c.meta);
    // A failed parse ends the test here, since the next line dereferences the result; a wrong
    // count only marks its case and lets the others run.
    ASSERT_TRUE(meta) << c.what;
    EXPECT_EQ(visibleImageCount(*meta), c.count) << c.what;
  }
}

// Width comes before height, each as 32 bits. Swapped, they would change which images pass the
// smaller-on-both-sides rule below.
Bytes ispe(std::uint32_t width, std::uint32_t height) {
  Bytes size;
  put(size, width, 4);
  put(size, height, 4);
  return fullBox("ispe", 0, size);
}

// A reference naming an item the file lacks hides no image, and makes none appear,
// except that a thumbnail reference that lost its own item still claims one image that
// nothing else names and that is smaller than its target on both sides.
TEST(HeifBoxes, ReferencesToMissingItemsHideNoImage) {
  // Associations name these by position from 1: property 1 is 64x48, 2 is 16x12 and 3 is 64x12,
  // which is as wide as the first but lower.
  const std::vector<Bytes> sizes = {ispe(64, 48), ispe(16, 12), ispe(64, 12)};
  // Item 1 gets the large size, items 2 and 3 the small one. In the first case, item 9 is missing
  // and its thumbnail reference points at item 1; item 2 is smaller both ways (16 < 64, 12 < 48),
  // so it is taken for the lost thumbnail and one image is left. Given property 3 instead, item 2
  // ties on width and stays, making two.
  const std::vector<iso_box_writer::Association> smallSecond = {{1, {1}}, {2, {2}}, {3, {2}}};
  struct Case {
    const char* what;
    Bytes meta;
    int count;
  } cases[] = {
      {"lost thumbnail reference claims the smaller image",
       metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}}, {{"thmb", 9, {1}}}, sizes, smallSecond), 1},
      {"two lost references claim two",
       metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}, {3, "hvc1"}}, {{"thmb", 8, {1}}, {"thmb", 9, {1}}}, sizes, smallSecond), 1},
      {"one lost reference claims one",
       metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}, {3, "hvc1"}}, {{"thmb", 9, {1}}}, sizes, smallSecond), 2},
      {"an image as wide as the target is no thumbnail",
       metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}}, {{"thmb", 9, {1}}}, sizes, {{1, {1}}, {2, {3}}}), 2},
      {"undeclared sizes claim nothing", metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}}, {{"thmb", 9, {1}}}), 2},
      {"an image other references name is not claimed",
       metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}, {3, "Exif"}}, {{"thmb", 9, {1}}, {"cdsc", 3, {2}}}, sizes, smallSecond), 2},
      {"an image in an alternatives group is not claimed",
       metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}, {3, "hvc1"}}, {{"thmb", 9, {1}}}, sizes, {{1, {1}}, {2, {2}}, {3, {1}}},
                   altr(7, {2, 3})),
       2},
      {"a lost reference with a missing target claims nothing",
       metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}}, {{"thmb", 9, {8}}}, sizes, smallSecond), 2},
      {"thumbnail of a missing item", metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}}, {{"thmb", 2, {9}}}), 1},
      {"auxiliary image of a missing item", metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}}, {{"auxl", 2, {9}}}), 1},
      {"inputs of a missing derived item", metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}}, {{"dimg", 9, {2}}}), 2},
      {"auxiliary reference from a missing item", metaPayload(1, {{1, "hvc1"}, {2, "hvc1"}}, {{"auxl", 9, {1}}}), 2},
  };
  for (const Case& c : cases) {
    auto meta = parseMeta(c.meta);
    ASSERT_TRUE(meta) << c.what;
    EXPECT_EQ(visibleImageCount(*meta), c.count) << c.what;
  }
}

// What libheif 1.15 refuses a whole file over is retyped; a grid's missing tile is not,
// so its decode still fails instead of drawing nothing in its place.
TEST(HeifBoxes, HidesFromLibheifOnlyTheReferencesItRefusesFilesOver) {
  // Five references, of which three must be retyped. Item 9 is not declared, so it stands for the
  // missing item both as a target and as a source.
  Bytes payload = metaPayload(1, {{1, "grid"}, {2, "hvc1"}, {3, "hvc1"}, {4, "Exif"}},
                              {{"dimg", 1, {2, 9}},   // kept: the grid's own damage
                               {"thmb", 3, {9}},      // hidden: thumbnail of a missing item
                               {"auxl", 3, {1}},      // hidden: every auxiliary reference
                               {"cdsc", 4, {1}},      // kept
                               {"cdsc", 9, {1}}});    // hidden: from a missing item
  const auto meta = parseMeta(payload);
  ASSERT_TRUE(meta);
  const MetaRecords records = *meta;  // spans into the payload, which is edited below
  // Kept to show that the edit changes no length: the enclosing boxes store their sizes, and the
  // copied records still point into the payload's buffer, so bytes may be overwritten but not
  // inserted or removed.
  const Bytes before = payload;
  EXPECT_EQ(hideReferencesLibheifRefuses(payload, records), 3u);
  ASSERT_EQ(payload.size(), before.size());
  const auto after = parseMeta(payload);
  ASSERT_TRUE(after);
  // Hidden references are still parsed, under the replacement type and in their old places, so the
  // list is compared in order; a reference dropped or moved would fail here too.
  std::vector<std::uint32_t> types;
  for (const auto& reference : after->references) types.push_back(reference.type);
  EXPECT_EQ(types, (std::vector<std::uint32_t>{fourcc("dimg"), fourcc(hiddenReferenceType), fourcc(hiddenReferenceType),
                                               fourcc("cdsc"), fourcc(hiddenReferenceType)}));
}

TEST(HeifBoxes, ComposesIrotAndImirInAssociationOrder) {
  // The body of irot counts quarter turns anticlockwise, and that of imir picks the mirroring, 0
  // for top-bottom and 1 for left-right.
  const Bytes irot1 = box("irot", {1}), irot2 = box("irot", {2}), irot3 = box("irot", {3});
  const Bytes imir0 = box("imir", {0}), imir1 = box("imir", {1});
  const std::vector<Bytes> properties = {irot1, irot2, irot3, imir0, imir1, box("clap", Bytes(32))};
  // Property indices: 1 irot 90 anticlockwise, 2 irot 180, 3 irot 270, 4 imir top-bottom,
  // 5 imir left-right, 6 clap (no effect on orientation).
  struct Case {
    // Property indices from 1, in the order they are applied. Order matters: {6, 1, 5} turns to
    // orientation 8 and then mirrors to 7, while {5, 1} mirrors to 2 first and ends at 5. Turns
    // add up, so {1, 1} is a half turn, 3, and four quarter turns come back to 1. Both mirrorings
    // together also make a half turn.
    std::vector<std::uint16_t> order;
    int orientation;
  } cases[] = {
      {{}, 1}, {{6}, 1}, {{1}, 8}, {{2}, 3}, {{3}, 6}, {{4}, 4}, {{5}, 2},
      {{6, 1, 5}, 7},  // rotate, then mirror left-right
      {{5, 1}, 5},     // mirror left-right, then rotate: the other diagonal
      {{3, 5}, 5}, {{1, 4}, 5}, {{3, 4}, 7}, {{2, 5}, 4}, {{4, 5}, 3}, {{1, 1}, 3}, {{1, 1, 1, 1}, 1},
  };
  for (const Case& c : cases) {
    // Passing the temporary straight to parseMeta would free the bytes at the end of that
    // statement, before orientationOf reads the properties through the records.
    const Bytes bytes = metaPayload(1, {{1, "hvc1"}}, {}, properties, {{1, c.order}});  // the records point into it
    auto meta = parseMeta(bytes);
    ASSERT_TRUE(meta);
    EXPECT_EQ(orientationOf(*meta, 1), c.orientation) << "order of " << c.order.size() << " properties";
  }
}

TEST(HeifBoxes, RefusesCountsBeyondTheBytes) {
  // An ipma entry count of 4294967295 with no entries behind it.
  Bytes hugeIpma;
  put(hugeIpma, 0xFFFFFFFF, 4);
  // The reference comes from item 1 and announces 65535 targets, but the box ends before the
  // first.
  Bytes hugeReference;
  put(hugeReference, 1, 2);
  put(hugeReference, 0xFFFF, 2);
  // The first byte of iloc gives 4-byte offsets and 4-byte lengths, the second no base offset;
  // then 65535 items are announced and none follows.
  Bytes hugeLocations = {0x44, 0x00};
  put(hugeLocations, 0xFFFF, 2);
  Bytes overlong;
  put(overlong, 0xFFFFFF00, 4);  // a child box claiming more than its parent holds
  overlong.insert(overlong.end(), {'i', 'n', 'f', 'e'});
  // Version and flags of the meta payload, which each box built by hand below needs in front of
  // it.
  Bytes zero(4);
  const Bytes cases[] = {
      join({zero, box("iprp", fullBox("ipma", 0, hugeIpma))}),
      join({zero, fullBox("iref", 0, box("dimg", hugeReference))}),
      join({zero, fullBox("iloc", 0, hugeLocations)}),
      join({zero, fullBox("iinf", 0, join({Bytes{0, 1}, overlong}))}),
      join({zero, box("grpl", fullBox("altr", 0, Bytes{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}))}),
      metaPayload(1, {{1, "hvc1"}, {1, "grid"}}, {}),  // an item id twice
  };
  // Refusal means an empty result; an exception would fail the test as well. The altr case also
  // guards the size arithmetic: 0xFFFFFFFF ids of 4 bytes each come to 0xFFFFFFFC when multiplied
  // in 32 bits. The last case has honest counts, but gives item 1 two types, so a lookup by id
  // would have no single answer.
  for (const Bytes& meta : cases) EXPECT_FALSE(parseMeta(meta));
}

// TIFF bytes with IFD0 at 8, holding the given 12-byte entries, then `tail`.
Bytes tiff(bool little, const std::vector<std::array<std::uint32_t, 4>>& entries, const Bytes& tail) {
  // Tag 0x011A becomes 1A 01 in little-endian order and 01 1A in big-endian.
  auto put16 = [&](Bytes& b, std::uint32_t v) {
    if (little) b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    else b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
  };
  // The order of the halves must follow the byte order too: 300 is 2C 01 00 00 in little-endian
  // and 00 00 01 2C in big-endian.
  auto put32 = [&](Bytes& b, std::uint32_t v) {
    if (little) { put16(b, v & 0xFFFF); put16(b, v >> 16); }
    else { put16(b, v >> 16); put16(b, v & 0xFFFF); }
  };
  Bytes out = little ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
  // IFD0 follows the 8-byte header at once; the value offsets computed in the density test rely on
  // that.
  put32(out, 8);
  put16(out, std::uint32_t(entries.size()));
  for (const auto& [tag, type, count, value] : entries) {
    put16(out, tag);
    put16(out, type);
    put32(out, count);
    // A SHORT fills the first two bytes of the 4-byte value field in either byte order. Written
    // with put32, a big-endian 3 would be 00 00 00 03, and a reader taking the first two bytes
    // would see 0.
    if (type == 3) { put16(out, value); put16(out, 0); }
    else put32(out, value);
  }
  // No further IFD. These four bytes are the last term in the offsets of the values, so the tail
  // begins right after them.
  put32(out, 0);
  // The tail is copied as it is, so the caller must supply rationals already in the byte order
  // chosen by `little`.
  for (std::uint8_t byte : tail) out.push_back(byte);
  return out;
}

// 4-byte offset to the TIFF header, as an 'Exif' item stores it.
[[gnu::noinline]] Bytes exifItem(const Bytes& tiffBytes, std::uint32_t skip = 0) {
  // The offset counts from the end of its own four bytes, so as many padding bytes as it says
  // bring the reader to the header: a skip of 6 writes the number 6, six zeros, then the TIFF
  // bytes.
  Bytes out;
  put(out, skip, 4);
  out.insert(out.end(), skip, 0);
  out.insert(out.end(), tiffBytes.begin(), tiffBytes.end());
  return out;
}

TEST(HeifBoxes, ReadsTheExifDensityInEveryLayout) {
  constexpr std::uint32_t x = 0x011A, y = 0x011B, unit = 0x0128, rational = 5, shortType = 3, longType = 4;
  // Two entries and their rationals at 8 + 2 + n*12 + 4.
  const std::uint32_t values2 = 8 + 2 + 2 * 12 + 4, values3 = 8 + 2 + 3 * 12 + 4;
  // Offsets in the entries count from the TIFF header, not from the start of the item. With two
  // entries the rationals lie at 38 and 46, with three at 50 and 58.
  const Bytes rationals = {0, 0, 0, 200, 0, 0, 0, 1, 0, 0, 1, 44, 0, 0, 0, 2};  // 200/1, 300/2 big-endian
  // The same two fractions. In centimetres they are multiplied by 2.54, so 200 gives 508 and 150
  // gives 381.
  const Bytes rationalsLittle = {200, 0, 0, 0, 1, 0, 0, 0, 44, 1, 0, 0, 2, 0, 0, 0};
  // An expected 0 means no density for that axis. The axes are judged separately, so a zero
  // denominator in x leaves y at 72, but a unit of 1 drops both.
  struct Case {
    const char* what;
    Bytes exif;
    double x, y;
  } cases[] = {
      {"big-endian, inches by default",
       exifItem(tiff(false, {{x, rational, 1, values2}, {y, rational, 1, values2 + 8}}, rationals)), 200, 150},
      {"little-endian, centimetres",
       exifItem(tiff(true, {{x, rational, 1, values3}, {y, rational, 1, values3 + 8}, {unit, shortType, 1, 3}},
                     rationalsLittle)),
       508, 381},
      {"unit as a LONG", exifItem(tiff(true, {{x, rational, 1, values3}, {y, rational, 1, values3 + 8}, {unit, longType, 1, 2}},
                                       rationalsLittle)),
       200, 150},
      {"no absolute unit",
       exifItem(tiff(false, {{x, rational, 1, values3}, {y, rational, 1, values3 + 8}, {unit, shortType, 1, 1}},
                     rationals)),
       0, 0},
      {"only one axis", exifItem(tiff(false, {{x, rational, 1, 8 + 2 + 12 + 4}}, rationals)), 200, 0},
      {"zero denominator",
       exifItem(tiff(false, {{x, rational, 1, values2}, {y, rational, 1, values2 + 8}},
                     {0, 0, 0, 72, 0, 0, 0, 0, 0, 0, 0, 72, 0, 0, 0, 1})),
       0, 72},
      {"value offset past the end", exifItem(tiff(false, {{x, rational, 1, 5000}, {y, rational, 1, 0xFFFFFFF0}}, {})), 0, 0},
      {"wrong type", exifItem(tiff(false, {{x, shortType, 1, 72}}, {})), 0, 0},
      {"offset to the header skips padding",
       exifItem(tiff(false, {{x, rational, 1, values2}, {y, rational, 1, values2 + 8}}, rationals), 6), 200, 150},
      {"header offset wrong, header found nearby",
       [&] {
         // Changes the lowest byte of the offset from 6 to 64. The item has only 60 bytes after
         // its offset field (6 of padding and 54 of TIFF), so the stated place lies past the end
         // and the header has to be searched for.
         Bytes b = exifItem(tiff(false, {{x, rational, 1, values2}, {y, rational, 1, values2 + 8}}, rationals), 6);
         b[3] = 0x40;
         return b;
       }(),
       200, 150},
      {"entry count beyond the bytes", exifItem(Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0xFF, 0xFF}), 0, 0},
      {"IFD offset beyond the bytes", exifItem(Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 0, 0},
      {"not TIFF", exifItem(Bytes(40, 'x')), 0, 0},
      {"too short", Bytes{0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    // Damaged input has no separate failure result: even the two-byte item must come back as
    // zeros, without an exception.
    const ExifDensity density = exifDensity(c.exif);
    // Compared with a tolerance of a few rounding steps, because 2.54 has no exact binary form.
    EXPECT_DOUBLE_EQ(density.x, c.x) << c.what;
    EXPECT_DOUBLE_EQ(density.y, c.y) << c.what;
  }
}

}  // namespace
