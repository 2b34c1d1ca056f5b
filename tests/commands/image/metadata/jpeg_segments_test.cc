// JPEG segments: profile and density reading, the rebuilt encoder output, and their
// failures, over hand-made and encoder-made files.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "commands/image/core/image_error.h"
#include "commands/image/metadata/jpeg_segments.h"
#include "commands/image/metadata/metadata_test_support.h"
#include "image_fixtures.h"
#include "platform/image/image_source.h"
#include "read_file.h"

using namespace commands;

using namespace metadata_test;

namespace {

// ---- JPEG helpers -------------------------------------------------------------

const Bytes soi{0xFF, 0xD8};
const Bytes eoi{0xFF, 0xD9};
// A minimal scan header; the reader stops there and never looks behind it.
const Bytes sos{0xFF, 0xDA, 0x00, 0x02};

// Builds an APP2 segment with 18 bytes in front of the piece: marker 2, length 2, identifier 12,
// numbers 2. The numbers are written as given, so the tests can make impossible ones such as "3 of
// 2".
Bytes iccChunk(int sequence, int total, const Bytes& piece) {
  // The explicit length keeps the NUL that ends the identifier; taken as a C string, the text
  // would lose it.
  Bytes body = join({text(std::string_view("ICC_PROFILE\0", 12)),
                     {static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(total)},
                     piece});
  return fixtures::segment(0xE2, body);
}

// The identifier alone marks the segment; the eight zeros behind it are no valid index, so a
// refusal cannot depend on parsing one.
Bytes mpfSegment() { return fixtures::segment(0xE2, join({text(std::string_view("MPF\0", 4)), Bytes(8, 0)})); }

struct Segment {
  std::uint8_t code;
  Bytes bytes;  // marker, length and payload
};

// The segments in front of SOS, walked independently of the code under test.
std::vector<Segment> segmentsBeforeScan(const Bytes& jpeg) {
  std::vector<Segment> out;
  std::size_t at = 2;
  // Simpler than the reader under test: it expects a length behind each marker and no fill bytes,
  // so use it only on encoder output and rebuilt files.
  while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xDA) {
    // The length is big-endian and counts its own two bytes but not the marker. A field of 00 10
    // is 16, so the segment takes 18 bytes in the file.
    const std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
    out.push_back({jpeg[at + 1], Bytes(jpeg.begin() + static_cast<long>(at),
                                       jpeg.begin() + static_cast<long>(at + 2 + length))});
    at += 2 + length;
  }
  return out;
}

// Everything from the SOS marker to the end, compressed data included, for comparing scans byte by
// byte. Empty when there is no SOS.
Bytes fromScan(const Bytes& jpeg) {
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    if (jpeg[at + 1] == 0xDA) return Bytes(jpeg.begin() + static_cast<long>(at), jpeg.end());
    at += 2 + (static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  }
  return {};
}

std::vector<std::uint8_t> codes(const std::vector<Segment>& segments) {
  std::vector<std::uint8_t> out;
  for (const Segment& s : segments) out.push_back(s.code);
  return out;
}

// ================================================================================
// JPEG profile reading

TEST(JpegICCProfile, RefusesBrokenStructure) {
  struct Row {
    const char* name;
    Bytes data;
    Failure failure;
  };
  const Failure header{Case::unreadable, "invalid JPEG header"};
  const Failure marker{Case::unreadable, "invalid JPEG marker"};
  const Failure truncated{Case::unreadable, "truncated JPEG segment"};
  const Failure length{Case::unreadable, "invalid JPEG segment length"};
  const Failure several{Case::unsupported, "Holds several images."};
  const Failure malformed{Case::unsupported, "malformed_icc"};
  const Bytes piece = text("abc");
  // Each row has one defect, and the expected failure names the check that must find it. For ICC
  // chunks the rule is that all of them state the same total and that each number from 1 to that
  // total occurs exactly once. An MPF segment is refused even behind a complete profile, so the
  // reader may not stop as soon as it has all the chunks.
  const std::vector<Row> rows = {
      {"empty", {}, header},
      {"SOI and one byte", {0xFF, 0xD8, 0xFF}, header},
      {"no SOI", {0xFF, 0xD9, 0xFF, 0xD9}, header},
      {"PNG signature", signature(), header},
      {"zeros where a marker belongs", {0xFF, 0xD8, 0x00, 0x00}, marker},
      {"garbage behind a segment", join({soi, fixtures::segment(0xFE, text("hi")), {0x12, 0x34}}), marker},
      {"APP0 with one length byte", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, truncated},
      {"length 1", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9}, length},
      {"length 0", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x00, 0xFF, 0xD9}, length},
      {"length past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46}, length},
      {"length one past the end", {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x05, 0x01, 0x02}, length},
      {"ICC chunk cut short", [&] {
         // The chunk declares a length of 116 (2 + 12 + 2 + 100). Without its last byte the data
         // ends one short of that, and no EOI follows that could fill the gap.
         Bytes cut = join({soi, iccChunk(1, 1, patterned(100))});
         cut.pop_back();
         return cut;
       }(), length},
      {"MPF index", join({soi, mpfSegment(), eoi}), several},
      {"MPF of exactly four bytes", join({soi, fixtures::segment(0xE2, text(std::string_view("MPF\0", 4))), eoi}),
       several},
      {"MPF behind ICC chunks", join({soi, iccChunk(1, 1, piece), mpfSegment(), sos}), several},
      {"1 of 2 and 2 of 3", join({soi, iccChunk(1, 2, piece), iccChunk(2, 3, piece), eoi}), malformed},
      {"1 of 2 alone", join({soi, iccChunk(1, 2, piece), eoi}), malformed},
      {"2 of 2 alone", join({soi, iccChunk(2, 2, piece), eoi}), malformed},
      {"1 of 1 twice", join({soi, iccChunk(1, 1, piece), iccChunk(1, 1, piece), eoi}), malformed},
      {"0 of 1", join({soi, iccChunk(0, 1, piece), eoi}), malformed},
      {"3 of 2", join({soi, iccChunk(3, 2, piece), eoi}), malformed},
      {"1 of 0", join({soi, iccChunk(1, 0, piece), eoi}), malformed},
      {"2 of 3 repeated", join({soi, iccChunk(2, 3, piece), iccChunk(1, 3, piece), iccChunk(2, 3, piece), eoi}),
       malformed},
      {"total changed on the last chunk", join({soi, iccChunk(1, 2, piece), iccChunk(2, 2, piece), iccChunk(3, 3, piece), eoi}),
       malformed},
      {"in an encoder's file", fixtures::withSegmentsAfterSOI(plainJpeg(), {iccChunk(1, 3, piece), iccChunk(3, 3, piece)}),
       malformed},
  };
  for (const Row& row : rows)
    EXPECT_EQ(failureOf([&] { return jpegICCProfile(row.data); }), row.failure) << row.name;
}

TEST(JpegICCProfile, ReadsProfiles) {
  struct Row {
    const char* name;
    Bytes data;
    // No value means that the file has no profile. That differs from a profile of zero bytes,
    // which chunks with empty pieces produce.
    std::optional<Bytes> profile;
  };
  const Bytes a = text("first-"), b = text("second-"), c = text("third");
  const Bytes whole = join({a, b, c});
  // Fill bytes may precede a marker, whose own 0xFF comes after them.
  const Bytes ffRun{0xFF, 0xFF, 0xFF};
  // Pieces are joined by their number, not by their place in the file. The reader stops at SOS or
  // EOI, so chunks, MPF segments and defects behind them change nothing. An APP2 payload counts as
  // a chunk only from 14 bytes on, identifier plus two numbers; with 13 it is treated as foreign
  // data. One stray byte at the end is accepted because it cannot hold a marker, whereas the two
  // bytes 12 34 in the table above are refused.
  const std::vector<Row> rows = {
      {"SOI then EOI", {0xFF, 0xD8, 0xFF, 0xD9}, std::nullopt},
      {"encoder output without APP2", plainJpeg(), std::nullopt},
      {"grayscale encoder output", plainJpeg({.components = 1}), std::nullopt},
      {"SOI then fill bytes to the end", {0xFF, 0xD8, 0xFF, 0xFF}, std::nullopt},
      {"one chunk", join({soi, iccChunk(1, 1, whole), eoi}), whole},
      {"chunks stored 2, 1, 3", join({soi, iccChunk(2, 3, b), iccChunk(1, 3, a), iccChunk(3, 3, c), eoi}), whole},
      {"other segments between chunks",
       join({soi, iccChunk(1, 3, a), fixtures::segment(0xFE, text("note")), iccChunk(3, 3, c),
             fixtures::exifSegment(6), iccChunk(2, 3, b), eoi}),
       whole},
      {"fill bytes before markers", join({soi, ffRun, iccChunk(1, 1, whole), ffRun, eoi}), whole},
      {"ends inside a fill run", join({soi, iccChunk(1, 1, whole), ffRun}), whole},
      {"RST, TEM and SOI without length",
       join({soi, {0xFF, 0xD0, 0xFF, 0xD7, 0xFF, 0x01, 0xFF, 0xD8}, iccChunk(1, 1, whole), eoi}), whole},
      {"last segment one byte before the end", join({soi, iccChunk(1, 1, whole), {0x00}}), whole},
      {"data ends behind the last segment", join({soi, iccChunk(1, 1, whole)}), whole},
      {"empty pieces give an empty profile", join({soi, iccChunk(1, 2, {}), iccChunk(2, 2, {}), eoi}), Bytes{}},
      {"an empty piece among others", join({soi, iccChunk(1, 3, a), iccChunk(2, 3, {}), iccChunk(3, 3, c), eoi}),
       join({a, c})},
      {"ICC identifier with only 13 bytes",
       join({soi, fixtures::segment(0xE2, text(std::string_view("ICC_PROFILE\0\x01", 13))), eoi}), std::nullopt},
      {"MPF identifier with only 3 bytes", join({soi, fixtures::segment(0xE2, text("MPF")), eoi}), std::nullopt},
      {"other APP2 payload", join({soi, fixtures::segment(0xE2, text("FPXR\0\0junk")), eoi}), std::nullopt},
      {"ICC identifier in APP1", join({soi, fixtures::segment(0xE1, iccChunk(1, 1, whole)), eoi}), std::nullopt},
      {"chunk behind the first SOS", join({soi, sos, iccChunk(1, 1, whole)}), std::nullopt},
      {"chunk behind EOI", join({soi, eoi, iccChunk(1, 1, whole)}), std::nullopt},
      {"MPF behind the first SOS", join({soi, iccChunk(1, 1, whole), sos, mpfSegment()}), whole},
      {"defects behind the first SOS", join({soi, sos, {0x00, 0x00, 0xFF, 0xE0, 0x00}}), std::nullopt},
      {"encoder output with a profile",
       fixtures::withSegmentsAfterSOI(plainJpeg(), fixtures::iccSegments(patterned(150000))), patterned(150000)},
      {"one chunk in front of an encoder's segments",
       fixtures::withSegmentsAfterSOI(plainJpeg(), {iccChunk(1, 1, whole)}), whole},
  };
  for (const Row& row : rows) {
    // Declared anew for each row and assigned inside the lambda, so one call yields both the
    // failure and the value, and nothing carries over from the row before.
    std::optional<Bytes> profile;
    EXPECT_EQ(failureOf([&] { return profile = jpegICCProfile(row.data); }), std::nullopt) << row.name;
    EXPECT_EQ(profile, row.profile) << row.name;
  }
}

TEST(JpegICCProfile, MultiPictureFileIsRefused) {
  // Two complete images in one file, the second grayscale, so the refusal is also checked on
  // encoder output and not only on a bare identifier.
  const Bytes file = fixtures::withMpfSecondary(plainJpeg(), plainJpeg({.components = 1}));
  EXPECT_EQ(failureOf([&] { return jpegICCProfile(file); }), (Failure{Case::unsupported, "Holds several images."}));
}

TEST(JpegICCProfile, ProfileSizeLimit) {
  // The limit is inclusive: a profile of exactly this size is returned whole, and one more byte is
  // refused.
  const Bytes largest = patterned(maxICCProfileBytes);
  EXPECT_EQ(jpegICCProfile(fixtures::withSegmentsAfterSOI(plainJpeg(), fixtures::iccSegments(largest))), largest);

  const Bytes over = fixtures::withSegmentsAfterSOI(plainJpeg(), fixtures::iccSegments(patterned(maxICCProfileBytes + 1)));
  EXPECT_EQ(failureOf([&] { return jpegICCProfile(over); }), (Failure{Case::limit, "icc_bytes"}));

  // 255 full chunks: the most the numbering allows, far over the limit.
  std::vector<Bytes> chunks;
  // The chunk number is a single byte, hence 255. All numbers are correct here, so the size is the
  // only reason to refuse and the failure must be the limit, not "malformed_icc".
  for (int i = 1; i <= 255; ++i) chunks.push_back(iccChunk(i, 255, Bytes(maxICCChunkBytes, 0x5A)));
  const Bytes most = fixtures::withSegmentsAfterSOI(plainJpeg(), chunks);
  EXPECT_EQ(failureOf([&] { return jpegICCProfile(most); }), (Failure{Case::limit, "icc_bytes"}));
}

// ================================================================================
// JPEG density and property numbers

TEST(FinitePositiveDouble, AcceptsOnlyFinitePositiveNumbers) {
  struct Row {
    const char* name;
    // No value is passed on as a null pointer, the form of a missing property, and is kept apart
    // from a property that is present but holds JSON null.
    std::optional<Json> value;
    std::optional<double> result;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers are taken only from JSON numbers: true is not 1 and the text "72" is not 72. Negative
  // zero equals zero, so it is not positive. There is no upper bound here; the DPI range is a
  // matter for jpegDensity.
  const std::vector<Row> rows = {
      {"missing", std::nullopt, std::nullopt},
      {"null", Json(nullptr), std::nullopt},
      {"true", Json(true), std::nullopt},
      {"false", Json(false), std::nullopt},
      {"text", Json("72"), std::nullopt},
      {"list", Json::array({72}), std::nullopt},
      {"object", Json::object({{"value", 72}}), std::nullopt},
      {"zero", Json(0), std::nullopt},
      {"negative zero", Json(-0.0), std::nullopt},
      {"negative", Json(-72.0), std::nullopt},
      {"negative integer", Json(-1), std::nullopt},
      {"NaN", Json(std::nan("")), std::nullopt},
      {"infinity", Json(inf), std::nullopt},
      {"minus infinity", Json(-inf), std::nullopt},
      {"integer", Json(72), 72.0},
      {"unsigned", Json(300u), 300.0},
      {"fraction", Json(72.009), 72.009},
      {"tiny", Json(1e-300), 1e-300},
      {"largest", Json(std::numeric_limits<double>::max()), std::numeric_limits<double>::max()},
  };
  for (const Row& row : rows)
    EXPECT_EQ(finitePositiveDouble(row.value ? &*row.value : nullptr), row.result) << row.name;
}

TEST(JpegDensity, ReadsJfifOrDpiProperties) {
  namespace property = platform::property;
  const double inf = std::numeric_limits<double>::infinity();
  // Takes Json values and not numbers so that rows can put text or booleans where a number
  // belongs.
  auto dpi = [](Json x, Json y) { return Json{{property::dpiWidth, x}, {property::dpiHeight, y}}; };
  auto jfif = [](Json unit, Json x, Json y) {
    return Json{{property::jfifDensityUnit, unit}, {property::jfifXDensity, x}, {property::jfifYDensity, y}};
  };
  // Nests the JFIF values under their own key, next to the DPI properties, so a row can hold both
  // and show which one wins.
  auto with = [](Json properties, Json jfifDictionary) {
    properties[property::jfifDictionary] = std::move(jfifDictionary);
    return properties;
  };
  auto whole = [](std::uint64_t x, std::uint64_t y) { return Density{{x, 1}, {y, 1}}; };
  const Failure unrepresentable{Case::unsupported, "unrepresentable_density"};

  struct Row {
    const char* name;
    Json properties;
    // Either a success, which may be "no density", or a failure. std::nullopt in a row picks the
    // first: nothing found and nothing wrong.
    std::variant<std::optional<Density>, Failure> result;
  };
  // JFIF decides only when its unit is the number 1. From then on the DPI properties are ignored,
  // even if JFIF has no values and the answer is no density. Either source fails when it has only
  // one of the two values. The range 1 to 65535 is checked before rounding: 0.999 is refused
  // although it would round to 1. Halves round up, so 72.5 gives 73. The last row converts pixels
  // per metre: 2835 * 0.0254 is 72.009 and becomes 72.
  const std::vector<Row> rows = {
      {"nothing at all", Json::object(), std::nullopt},
      {"not a dictionary", Json(nullptr), std::nullopt},
      {"JFIF dpi wins over DPI properties", with(dpi(72, 72), jfif(1, 300, 300)), whole(300, 300)},
      {"JFIF dpi alone", with(Json::object(), jfif(1, 300, 150)), whole(300, 150)},
      {"JFIF unit as a float", with(dpi(72, 72), jfif(1.0, 96, 96)), whole(96, 96)},
      {"JFIF unit 0 falls back", with(dpi(72, 96), jfif(0, 1, 1)), whole(72, 96)},
      {"JFIF unit 2 falls back", with(dpi(72, 96), jfif(2, 118, 118)), whole(72, 96)},
      {"JFIF unit as text falls back", with(dpi(72, 72), jfif("1", 300, 300)), whole(72, 72)},
      {"JFIF unit true falls back", with(dpi(72, 72), jfif(true, 300, 300)), whole(72, 72)},
      {"JFIF unit missing falls back",
       with(dpi(72, 72), Json{{property::jfifXDensity, 300}, {property::jfifYDensity, 300}}), whole(72, 72)},
      {"empty JFIF falls back", with(dpi(72, 72), Json::object()), whole(72, 72)},
      {"JFIF not a dictionary falls back", with(dpi(72, 72), Json(1)), whole(72, 72)},
      {"JFIF unit 0 and no DPI", with(Json::object(), jfif(0, 1, 1)), std::nullopt},
      {"JFIF dpi without values", with(dpi(72, 72), Json{{property::jfifDensityUnit, 1}}), std::nullopt},
      {"JFIF dpi with only X", with(dpi(72, 72), Json{{property::jfifDensityUnit, 1}, {property::jfifXDensity, 300}}),
       unrepresentable},
      {"JFIF dpi of 0", with(Json::object(), jfif(1, 0, 0)), unrepresentable},
      {"width without height", Json{{property::dpiWidth, 72}}, unrepresentable},
      {"height without width", Json{{property::dpiHeight, 72}}, unrepresentable},
      {"DPI 0.5", dpi(0.5, 72), unrepresentable},
      {"DPI 0.999", dpi(72, 0.999), unrepresentable},
      {"DPI 65535.5", dpi(65535.5, 72), unrepresentable},
      {"DPI 65536", dpi(72, 65536), unrepresentable},
      {"DPI infinity", dpi(inf, 72), unrepresentable},
      {"DPI NaN", dpi(72, std::nan("")), unrepresentable},
      {"DPI negative", dpi(-72, -72), unrepresentable},
      {"DPI zero", dpi(0, 0), unrepresentable},
      {"DPI as text", dpi("72", "72"), unrepresentable},
      {"DPI as booleans", dpi(true, true), unrepresentable},
      {"DPI 65535.0", dpi(65535.0, 65535.0), whole(65535, 65535)},
      {"DPI 1.0", dpi(1.0, 1), whole(1, 1)},
      {"DPI 299.5 rounds up", dpi(299.5, 299.5), whole(300, 300)},
      {"DPI 72.5 rounds up", dpi(72.5, 72.5), whole(73, 73)},
      {"DPI 72.49 rounds down", dpi(72.49, 72.49), whole(72, 72)},
      {"DPI unsigned", dpi(300u, 600u), whole(300, 600)},
      {"PNG pHYs density", dpi(2835 * 0.0254, 3780 * 0.0254), whole(72, 96)},
  };
  for (const Row& row : rows) {
    std::optional<Density> density;
    const std::optional<Failure> failure = failureOf([&] { return density = jpegDensity(row.properties); });
    // The failure is checked in both branches, so a row that expects a density cannot pass by
    // throwing.
    if (const auto* expected = std::get_if<Failure>(&row.result)) {
      EXPECT_EQ(failure, *expected) << row.name;
    } else {
      EXPECT_EQ(failure, std::nullopt) << row.name;
      EXPECT_EQ(density, std::get<std::optional<Density>>(row.result)) << row.name;
    }
  }
}

// ================================================================================
// JPEG writer

TEST(JpegWithICC, RefusesBadArgumentsAndEncoderOutput) {
  const Bytes encoded = plainJpeg();
  const Bytes icc = text("profile");
  const Failure invalid{Case::output, "invalid JPEG or ICC profile"};
  const Failure density{Case::output, "JPEG density must be whole DPI in 1..65535"};
  const Failure incomplete{Case::output, "incomplete encoded JPEG"};
  const Failure marker{Case::output, "invalid encoded JPEG marker"};
  const Failure segment{Case::output, "invalid encoded JPEG segment"};
  const Failure outputBytes{Case::limit, "output_bytes"};
  // 16 MiB, above what any of these rows could produce, so the size limit does not hide the
  // failure a row is after.
  const std::int64_t roomy = 1 << 24;
  // A well-formed segment that takes the walk past its first step, so that the defect behind it is
  // the one found.
  const Bytes dqt = fixtures::segment(0xDB, Bytes(65, 1));

  struct Row {
    const char* name;
    Bytes encoded;
    Bytes icc;
    std::optional<Density> density;
    std::int64_t maxBytes;
    Failure failure;
  };
  // The rows also fix the order of the checks: SOI and profile size first, then the density, then
  // the structure of the encoder output. A density needs the denominator 1, so 144/2 is refused
  // although it equals 72. The value 2^32 + 72 would pass as 72 if it were cut to 32 bits. Unlike
  // the reader, the writer accepts no fill bytes: FF FF DB 00 is read as marker FF with length
  // DB00, which is past the end. A limit of -1 must not turn into a huge unsigned number.
  const std::vector<Row> rows = {
      {"empty encoder output", {}, icc, std::nullopt, roomy, invalid},
      {"one byte of encoder output", {0xFF}, icc, std::nullopt, roomy, invalid},
      {"encoder output without SOI", Bytes(encoded.begin() + 2, encoded.end()), icc, std::nullopt, roomy, invalid},
      {"PNG as encoder output", plainPng(), icc, std::nullopt, roomy, invalid},
      {"empty profile", encoded, {}, std::nullopt, roomy, invalid},
      {"empty profile before a bad density", encoded, {}, Density{{0, 1}, {0, 1}}, roomy, invalid},
      {"profile one byte over the limit", encoded, Bytes(maxICCProfileBytes + 1, 7), std::nullopt, roomy, invalid},
      {"density 72009/1000", encoded, icc, Density{{72009, 1000}, {72009, 1000}}, roomy, density},
      {"density 0/1", encoded, icc, Density{{0, 1}, {72, 1}}, roomy, density},
      {"density 65536/1", encoded, icc, Density{{72, 1}, {65536, 1}}, roomy, density},
      {"density 144/2", encoded, icc, Density{{144, 2}, {72, 1}}, roomy, density},
      {"density over 32 bits", encoded, icc, Density{{(1ull << 32) + 72, 1}, {72, 1}}, roomy, density},
      {"bad density before bad encoder output", soi, icc, Density{{0, 1}, {0, 1}}, roomy, density},
      {"only SOI", soi, icc, std::nullopt, roomy, incomplete},
      {"SOI and three bytes", {0xFF, 0xD8, 0xFF, 0xDB, 0x00}, icc, std::nullopt, roomy, incomplete},
      {"no SOS", join({soi, dqt, eoi}), icc, std::nullopt, roomy, incomplete},
      {"no SOS, segments to the end", join({soi, dqt}), icc, std::nullopt, roomy, incomplete},
      {"SOS with fewer than four bytes", join({soi, dqt, {0xFF, 0xDA, 0x00}}), icc, std::nullopt, roomy, incomplete},
      {"zero where a marker belongs", join({soi, {0x00, 0xDB, 0x00, 0x02}, sos}), icc, std::nullopt, roomy, marker},
      {"garbage behind a segment", join({soi, dqt, {0x12, 0x34, 0x56, 0x78}, sos}), icc, std::nullopt, roomy, marker},
      {"fill byte before a marker", join({soi, {0xFF, 0xFF, 0xDB, 0x00}, dqt, sos}), icc, std::nullopt, roomy, segment},
      {"length 1", join({soi, {0xFF, 0xDB, 0x00, 0x01}, sos}), icc, std::nullopt, roomy, segment},
      {"length 0", join({soi, {0xFF, 0xE1, 0x00, 0x00}, sos}), icc, std::nullopt, roomy, segment},
      {"length past the end", join({soi, {0xFF, 0xDB, 0x00, 0x45, 0x00}}), icc, std::nullopt, roomy, segment},
      // RST is read as a segment whose length is the next marker's two bytes.
      {"RST before SOS", join({soi, {0xFF, 0xD0}, dqt, sos}), icc, std::nullopt, roomy, segment},
      {"limit below the result", encoded, icc, std::nullopt, 100, outputBytes},
      {"negative limit", encoded, icc, std::nullopt, -1, outputBytes},
      {"zero limit", encoded, icc, std::nullopt, 0, outputBytes},
  };
  for (const Row& row : rows)
    EXPECT_EQ(failureOf([&] { return jpegWithICC(row.encoded, row.icc, row.density, row.maxBytes); }), row.failure)
        << row.name;
}

TEST(JpegWithICC, SplitsTheProfileIntoNumberedChunks) {
  const Bytes encoded = plainJpeg();
  struct Row {
    std::size_t size;
    // The profile bytes expected in each chunk, in file order. A full chunk holds 65519: the
    // largest length field, 65535, less 2 for the length itself, 12 for the identifier and 2 for
    // the numbers.
    std::vector<std::size_t> pieces;
  };
  // The sizes sit around the edge of a chunk: 65519 still fits in one, and 65520 needs a second
  // chunk for a single byte.
  const std::vector<Row> rows = {
      {1, {1}},
      {65519, {65519}},
      {65520, {65519, 1}},
      {3 * 65519 + 5, {65519, 65519, 65519, 5}},
      {maxICCProfileBytes, [] {
         // The largest profile: 64 * 65519 + 1088 = 4194304 bytes in 65 chunks, well within the
         // 255 that can be numbered.
         std::vector<std::size_t> pieces(64, 65519);
         pieces.push_back(1088);
         return pieces;
       }()},
  };
  for (const Row& row : rows) {
    const Bytes icc = patterned(row.size);
    const Bytes rebuilt = jpegWithICC(encoded, icc, std::nullopt, std::numeric_limits<std::int64_t>::max());
    // A round trip alone would pass if reader and writer shared a mistake, so the chunks are also
    // examined below with the separate walk.
    EXPECT_EQ(jpegICCProfile(rebuilt), icc) << row.size;

    // Without a density the chunks come directly behind SOI, ahead of the encoder's own APP0, so
    // the first of them has index 0.
    const std::vector<Segment> segments = segmentsBeforeScan(rebuilt);
    ASSERT_GE(segments.size(), row.pieces.size()) << row.size;
    for (std::size_t i = 0; i < row.pieces.size(); ++i) {
      const Bytes& s = segments[i].bytes;
      // The length field covers itself, the identifier and the two numbers: 2 + 12 + 2 = 16 bytes
      // on top of the piece. A piece of one byte gives 17, a full piece 65535.
      const std::size_t length = row.pieces[i] + 16;
      // Fatal, because the next check takes the first 18 bytes and would read past the end of a
      // shorter segment.
      ASSERT_EQ(s.size(), length + 2) << row.size << " chunk " << i;
      EXPECT_EQ(Bytes(s.begin(), s.begin() + 18),
                join({{0xFF, 0xE2, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)},
                      text(std::string_view("ICC_PROFILE\0", 12)),
                      {static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(row.pieces.size())}}))
          << row.size << " chunk " << i;
    }
    // The segment behind the expected chunks is not an APP2, so the writer added no further chunk.
    EXPECT_NE(segments[row.pieces.size()].code, 0xE2) << row.size;
  }

  // The smallest case byte for byte: length field 17, chunk 1 of 1, the one byte.
  const Bytes one = jpegWithICC(encoded, Bytes{0x42}, std::nullopt, 1 << 20);
  EXPECT_EQ(Bytes(one.begin(), one.begin() + 21),
            join({soi, {0xFF, 0xE2, 0x00, 0x11}, text(std::string_view("ICC_PROFILE\0", 12)), {0x01, 0x01, 0x42}}));
}

TEST(JpegWithICC, WritesTheJfifDensitySegment) {
  const Bytes encoded = plainJpeg({.densityUnit = 2, .xDensity = 28, .yDensity = 28});
  struct Row {
    Density density;
    // The whole segment: marker, length 16, "JFIF" with its NUL, version 1.02, unit 1 for dots per
    // inch, both densities as big-endian 16-bit numbers and a thumbnail of 0 x 0. For the last row
    // 300 is 01 2C and 600 is 02 58.
    Bytes app0;
  };
  // Unequal values show that X and Y are not exchanged, and 65535 fills both bytes of its field.
  const std::vector<Row> rows = {
      {{{72, 1}, {72, 1}},
       {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x02, 0x01, 0x00, 0x48, 0x00, 0x48, 0x00, 0x00}},
      {{{65535, 1}, {1, 1}},
       {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x02, 0x01, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00}},
      {{{300, 1}, {600, 1}},
       {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x02, 0x01, 0x01, 0x2C, 0x02, 0x58, 0x00, 0x00}},
  };
  for (const Row& row : rows) {
    const Bytes rebuilt = jpegWithICC(encoded, text("icc"), row.density, 1 << 20);
    // These 18 bytes must stand directly behind SOI, where JFIF requires its segment.
    EXPECT_EQ(Bytes(rebuilt.begin() + 2, rebuilt.begin() + 20), row.app0);
    // The encoder's own APP0 (2 dots per centimetre) is gone; ours is the only one.
    const std::vector<std::uint8_t> found = codes(segmentsBeforeScan(rebuilt));
    EXPECT_EQ(std::count(found.begin(), found.end(), 0xE0), 1);
    EXPECT_EQ(found.front(), 0xE0);
    // The profile comes next, in front of the encoder's tables.
    EXPECT_EQ(found[1], 0xE2);

    // The header reader of this system sees the density that was asked for.
    auto source = platform::ImageSource::openBytes(rebuilt);
    // Fatal, since the next line dereferences the pointer.
    ASSERT_NE(source->properties(), nullptr);
    EXPECT_EQ(jpegDensity(*source->properties()), row.density);
  }
}

TEST(JpegWithICC, KeepsTablesFrameAndScanAndDropsApplicationData) {
  // A restart interval of 0, which changes nothing in decoding. Its code DD lies in the range that
  // is kept, so it must survive among all the dropped segments around it.
  const Bytes dri{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00};
  // An APP14 segment; it is application data and must go like the others, even though decoders can
  // take the colour transform from it.
  const Bytes adobe = fixtures::segment(0xEE, join({text("Adobe"), {0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x01}}));
  struct Row {
    const char* name;
    Bytes encoded;
  };
  const std::vector<Row> rows = {
      {"RGB with JFIF", plainJpeg()},
      {"grayscale without JFIF", plainJpeg({.components = 1, .jfif = false})},
      {"everything an encoder might add",
       fixtures::withSegmentsAfterSOI(
           plainJpeg(), {fixtures::exifSegment(6, std::pair{72u, 1u}, std::pair{72u, 1u}, 2),
                         fixtures::xmpSegment("<x:xmpmeta/>"), fixtures::iccSegments(patterned(70000))[0],
                         fixtures::iccSegments(patterned(70000))[1], mpfSegment(), adobe,
                         fixtures::segment(0xFE, text("comment")), fixtures::segment(0xF0, text("jpeg-ls")), dri})},
  };
  const Bytes icc = patterned(1000);
  for (const Row& row : rows) {
    const std::vector<Segment> original = segmentsBeforeScan(row.encoded);
    // What should survive, worked out from the input by code. Up to DF are tables and frame
    // headers, which decoding needs. Application data (E0 to EF), F0 and comments (FE) are
    // dropped. The encoder's APP0 stays only when no density is given, because then no new APP0
    // takes its place.
    std::vector<Bytes> kept, keptWithApp0;
    for (const Segment& s : original) {
      if (s.code <= 0xDF) kept.push_back(s.bytes);
      if (s.code <= 0xDF || s.code == 0xE0) keptWithApp0.push_back(s.bytes);
    }
    for (const bool withDensity : {false, true}) {
      const std::optional<Density> density =
          withDensity ? std::optional<Density>(Density{{150, 1}, {150, 1}}) : std::nullopt;
      const Bytes rebuilt = jpegWithICC(row.encoded, icc, density, 1 << 24);
      const std::vector<Segment> segments = segmentsBeforeScan(rebuilt);
      std::vector<Bytes> rest;
      // Skips what the writer put in front: its APP0, present only with a density, and then its
      // run of ICC chunks. The remainder must equal the kept segments, in their order.
      std::size_t at = withDensity ? 1 : 0;
      while (at < segments.size() && segments[at].code == 0xE2) ++at;
      for (; at < segments.size(); ++at) rest.push_back(segments[at].bytes);
      EXPECT_EQ(rest, withDensity ? kept : keptWithApp0) << row.name << " density " << withDensity;
      // The scan is copied and not encoded again, so it must match to the last byte.
      EXPECT_EQ(fromScan(rebuilt), fromScan(row.encoded)) << row.name;
      // Also catches chunks of the encoder's profile left right behind the new ones, which the
      // loop above would skip: their numbers would clash, and the reader would refuse the file as
      // malformed.
      EXPECT_EQ(jpegICCProfile(rebuilt), icc) << row.name;
    }
  }
  // Without a density and without an encoder APP0 the result has no APP0 at all.
  const Bytes bare = jpegWithICC(plainJpeg({.jfif = false}), icc, std::nullopt, 1 << 24);
  const std::vector<std::uint8_t> found = codes(segmentsBeforeScan(bare));
  EXPECT_EQ(std::count(found.begin(), found.end(), 0xE0), 0);
}

TEST(JpegWithICC, SizeLimitIsInclusive) {
  const Bytes encoded = plainJpeg();
  // Needs two chunks, 65519 and 4481 bytes, so the overhead of a split profile is part of the sum.
  const Bytes icc = patterned(70000);
  const Density density{{96, 1}, {96, 1}};
  // Measured first without an effective limit; the calls below then use exactly this size and one
  // byte less.
  const std::size_t size = jpegWithICC(encoded, icc, density, std::numeric_limits<std::int64_t>::max()).size();
  // Our APP0 replaces the encoder's (18 bytes each); two chunks add 18 bytes each.
  EXPECT_EQ(size, encoded.size() + 2 * 18 + icc.size());
  EXPECT_EQ(jpegWithICC(encoded, icc, density, static_cast<std::int64_t>(size)).size(), size);
  EXPECT_EQ(failureOf([&] { return jpegWithICC(encoded, icc, density, static_cast<std::int64_t>(size) - 1); }),
            (Failure{Case::limit, "output_bytes"}));
}

TEST(JpegWithICC, RebuiltFileDecodesWithItsProfile) {
  const Bytes dri{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00};
  for (const int components : {1, 3}) {
    // The input carries another profile, which must not reach the output next to the new one.
    const Bytes encoded = fixtures::withSegmentsAfterSOI(
        plainJpeg({.components = components}),
        {fixtures::exifSegment(3), fixtures::iccSegments(text("the encoder's own profile"))[0], dri});
    // Three chunks: 65519, 65519 and 18962 bytes.
    const Bytes icc = patterned(150000);
    const Bytes rebuilt = jpegWithICC(encoded, icc, Density{{300, 1}, {300, 1}}, 1 << 24);
    const std::string in = temporaryPath("rebuilt.jpg"), out = temporaryPath("rebuilt.icc");
    fixtures::writeFile(in, rebuilt);
    // djpeg is a decoder of its own, so this does not rest on the reader under test. The pixels
    // are thrown away; -icc writes the profile it found to a file.
    const auto [status, output] = run("djpeg -icc '" + out + "' -outfile /dev/null '" + in + "'");
    EXPECT_EQ(status, 0) << output;
    // Nothing may be printed, so a warning about the rebuilt structure fails the test too.
    EXPECT_EQ(output, "");
    EXPECT_EQ(readFile(out), icc) << components;
    // Reached even after a failed check, since EXPECT carries on, so the files are removed in that
    // case as well.
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
}

}  // namespace
