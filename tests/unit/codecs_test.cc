// The JPEG segment and PNG chunk codecs: profile and density reading, the rebuilt
// encoder outputs, and their failures, over hand-made and encoder-made files.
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
#include "commands/image/metadata/png_chunks.h"
#include "image_fixtures.h"
#include "platform/image/image_source.h"

using platform::pngSignature;

namespace {

using Case = ImageHelperError::Case;

// Pairs the kind of an error with its message, so one EXPECT_EQ checks both and a table row can
// state the whole expected failure.
struct Failure {
  Case kind;
  std::string message;
  bool operator==(const Failure&) const = default;
};

// GoogleTest prints values through this operator when an expectation fails. It sits in the same
// namespace as Failure so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << "case " << static_cast<int>(failure.kind) << " \"" << failure.message << "\"";
}

// The ImageHelperError that call throws, or nothing when it returns.
template <class Call>
std::optional<Failure> failureOf(Call&& call) {
  // Just ImageHelperError is caught. Another exception type passes through and fails the test, so
  // it cannot be mistaken for an expected refusal or for success.
  try {
    (void)call();
  } catch (const ImageHelperError& error) {
    return Failure{error.kind(), error.message()};
  }
  return std::nullopt;
}

// A literal converted to string_view stops at its first zero byte. Where a zero belongs to the
// data, callers pass the length too, as in string_view("MPF\0", 4), which yields four bytes.
Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

// The parts are concatenated in the order given, so nested calls can build a payload, then a
// segment, then a whole file.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A profile whose bytes depend on their position, so a reordered piece shows.
Bytes patterned(std::size_t size) {
  Bytes out(size);
  // Without the i / 251 term the pattern would repeat every 256 bytes. With it, byte 0 is 0 and
  // byte 256 is 1. The second piece of a split profile starts at 65519, where the value is 142, so
  // swapping it with the first piece changes the result.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return out;
}

std::string temporaryPath(const std::string& name) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  return testing::TempDir() + "codecs_test_" + std::to_string(::getpid()) + "_" + name;
}

// Exit status and standard output of a shell command.
std::pair<int, std::string> run(const std::string& command) {
  // Standard error is merged into the pipe, so warnings end up in the returned text and a caller
  // can demand that there are none.
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string output;
  char buffer[4096];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
  // pclose gives the wait status, not the bare exit code. It is 0 when the command exits with 0,
  // and that is the one value the callers compare it with.
  return {::pclose(pipe), output};
}

// A file that cannot be opened gives empty bytes, so a comparison with a non-empty profile fails
// instead of stopping the run here.
Bytes readFile(const std::string& path) {
  Bytes out;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, file)) out.insert(out.end(), buffer, buffer + count);
    std::fclose(file);
  }
  return out;
}

// ---- JPEG helpers -------------------------------------------------------------

const Bytes soi{0xFF, 0xD8};
const Bytes eoi{0xFF, 0xD9};
// A minimal scan header; the reader stops there and never looks behind it.
const Bytes sos{0xFF, 0xDA, 0x00, 0x02};

// Builds an APP2 segment whose payload is the 12-byte identifier with its closing zero, one byte
// each for number and total, then the piece. The numbers are not checked, because the refusal
// tests need impossible pairs such as 0 of 1 or 3 of 2.
Bytes iccChunk(int sequence, int total, const Bytes& piece) {
  Bytes body = join({text(std::string_view("ICC_PROFILE\0", 12)),
                     {static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(total)},
                     piece});
  return fixtures::segment(0xE2, body);
}

// The eight zero bytes behind the identifier are only filler. The reader refuses the file by the
// identifier alone, as the row with exactly four bytes shows.
Bytes mpfSegment() { return fixtures::segment(0xE2, join({text(std::string_view("MPF\0", 4)), Bytes(8, 0)})); }

// The pixel buffer is made for the component count in the options, so grayscale and colour files
// both get data of the right size.
Bytes plainJpeg(fixtures::JpegOptions options = {}) {
  return fixtures::encodeJpeg(24, 16, fixtures::distinctPixels(24, 16, options.components), options);
}

// One marker segment as it stands in the file. Keeping the marker and length with the payload lets
// tests compare whole segments byte for byte.
struct Segment {
  std::uint8_t code;
  Bytes bytes;  // marker, length and payload
};

// The segments in front of SOS, walked independently of the code under test.
std::vector<Segment> segmentsBeforeScan(const Bytes& jpeg) {
  std::vector<Segment> out;
  // The walk starts behind the two SOI bytes. It expects a length behind each marker, so it suits
  // rebuilt and encoder-made files but not those with fill bytes or RST markers in front of the
  // scan.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xDA) {
    // The big-endian length counts its own two bytes but not the marker. A JFIF segment with
    // length 16 therefore takes 18 bytes, and the next marker is at + 2 + 16.
    const std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
    out.push_back({jpeg[at + 1], Bytes(jpeg.begin() + static_cast<long>(at),
                                       jpeg.begin() + static_cast<long>(at + 2 + length))});
    at += 2 + length;
  }
  return out;
}

// Returns all bytes from the SOS marker to the end of the file, so comparing two results covers
// the scan header, the coded data and what follows. Without an SOS the result is empty.
Bytes fromScan(const Bytes& jpeg) {
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    if (jpeg[at + 1] == 0xDA) return Bytes(jpeg.begin() + static_cast<long>(at), jpeg.end());
    at += 2 + (static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  }
  return {};
}

// Reduces segments to their marker codes, in file order, for tests that check presence and order
// but not content.
std::vector<std::uint8_t> codes(const std::vector<Segment>& segments) {
  std::vector<std::uint8_t> out;
  for (const Segment& s : segments) out.push_back(s.code);
  return out;
}

// ---- PNG helpers --------------------------------------------------------------

void put32(Bytes& out, std::uint32_t value) {
  // The highest byte goes first, as PNG requires: 13 becomes 00 00 00 0D.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length field counts the data alone, while the CRC covers type and data but not the length.
// An empty chunk thus takes 12 bytes. Passing crc stores that value unchanged, which is how tests
// make chunks with a wrong checksum.
Bytes chunk(std::string_view type, const Bytes& data, std::optional<std::uint32_t> crc = {}) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed = join({text(type), data});
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, crc.value_or(static_cast<std::uint32_t>(::crc32(0, typed.data(), static_cast<uInt>(typed.size())))));
  return out;
}

Bytes signature() { return Bytes(std::begin(pngSignature), std::end(pngSignature)); }

Bytes png(std::initializer_list<Bytes> chunks) {
  Bytes out = signature();
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes deflate(const Bytes& data) {
  // compressBound gives the worst-case size, so compress2 has room even for data that does not
  // shrink. It then stores the real length in size, and the buffer is cut to that.
  uLongf size = compressBound(data.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 6), Z_OK);
  out.resize(size);
  return out;
}

// The zero ends the name and the next byte is the compression method. Neither is checked, so tests
// can build an empty name, a 200-byte name or an unknown method.
Bytes iccpData(std::string_view name, std::uint8_t method, const Bytes& stream) {
  return join({text(name), {0, method}, stream});
}

// A well-formed profile chunk. It calls zlib directly through deflate at level 6, so reader tests
// that use it do not depend on zlibCompress.
Bytes iccp(const Bytes& profile) { return chunk("iCCP", iccpData("ICC Profile", 0, deflate(profile))); }

// Holds the data alone for content checks and the whole chunk, with length, type and CRC, for
// rebuilding a file without changing a byte.
struct Chunk {
  std::string type;
  Bytes data;
  Bytes bytes;  // whole chunk
};

std::vector<Chunk> chunksOf(const Bytes& file) {
  std::vector<Chunk> out;
  // The walk starts behind the 8-byte signature and advances by 12 plus the data length: four
  // bytes each for length, type and CRC. It does not stop at IEND, so chunks placed behind it are
  // listed too. The lengths must fit in the file, as the iterators are formed from them directly.
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::size_t length = pngLength(file, at);
    const auto begin = file.begin() + static_cast<long>(at);
    out.push_back({std::string(begin + 4, begin + 8), Bytes(begin + 8, begin + 8 + static_cast<long>(length)),
                   Bytes(begin, begin + 12 + static_cast<long>(length))});
    at += 12 + length;
  }
  return out;
}

std::vector<std::string> types(const Bytes& file) {
  std::vector<std::string> out;
  for (const Chunk& c : chunksOf(file)) out.push_back(c.type);
  return out;
}

Bytes plainPng(fixtures::PngOptions options = {}) {
  // Samples per pixel follow from the PNG colour type: one for gray (0) and palette (3), two for
  // gray with alpha (4), three for RGB (2) and four for the rest, which is RGBA (6).
  const int channels = options.colorType == 0 || options.colorType == 3 ? 1
                       : options.colorType == 4                         ? 2
                       : options.colorType == 2                         ? 3
                                                                        : 4;
  return fixtures::encodePng(20, 12, fixtures::distinctPixels(20, 12, channels), options);
}

// An encoder's output rebuilt from its chunks with others placed among them.
Bytes pngFromChunks(const std::vector<Bytes>& chunks) {
  // The chunks are copied as given, with no sorting and no new checksums, so order, duplicates and
  // bad CRCs reach the code under test unchanged.
  Bytes out = signature();
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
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
  // The expected failures fall into two kinds. Damage to the marker structure is unreadable, while
  // a well-formed file that cannot be used, such as several images or an inconsistent set of ICC
  // chunks, is unsupported.
  const Failure header{Case::unreadable, "invalid JPEG header"};
  const Failure marker{Case::unreadable, "invalid JPEG marker"};
  const Failure truncated{Case::unreadable, "truncated JPEG segment"};
  const Failure length{Case::unreadable, "invalid JPEG segment length"};
  const Failure several{Case::unsupported, "Holds several images."};
  const Failure malformed{Case::unsupported, "malformed_icc"};
  const Bytes piece = text("abc");
  // A segment with fewer than two length bytes is truncated; one whose length is below 2 or runs
  // past the file has an invalid length. In the row one past the end, the length is 5 but four
  // bytes are left, counting the two of the length itself. For ICC chunks, each number from 1 to
  // the total must occur once, and all chunks must state the same total.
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
         // The length field of this chunk is 2 + 14 + 100 = 116. Dropping the last byte leaves
         // 115, so the segment runs one byte past the end.
         Bytes cut = join({soi, iccChunk(1, 1, patterned(100))});
         cut.resize(cut.size() - 1);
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
    std::optional<Bytes> profile;
  };
  const Bytes a = text("first-"), b = text("second-"), c = text("third");
  // The expected profile is joined in the order of the chunk numbers, which several rows
  // deliberately differ from in their file order.
  const Bytes whole = join({a, b, c});
  const Bytes ffRun{0xFF, 0xFF, 0xFF};
  // nullopt means that no ICC chunk was found, while a complete set of empty chunks gives an empty
  // profile; callers can tell the two apart. Chunks are ordered by number, not by place in the
  // file. RST, TEM and a repeated SOI carry no length, so the reader must step over the marker
  // alone. Nothing behind the first SOS or EOI counts, not even an MPF segment or broken data.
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
    std::optional<Bytes> profile;
    // The lambda assigns as well as returns, so one call serves both checks: first that nothing
    // was thrown, then that the value matches. profile is declared inside the loop, so no result
    // carries over from the row before.
    EXPECT_EQ(failureOf([&] { return profile = jpegICCProfile(row.data); }), std::nullopt) << row.name;
    EXPECT_EQ(profile, row.profile) << row.name;
  }
}

TEST(JpegICCProfile, MultiPictureFileIsRefused) {
  // Uses a file with a real second picture, whereas the table of broken files has only hand-made
  // MPF segments.
  const Bytes file = fixtures::withMpfSecondary(plainJpeg(), plainJpeg({.components = 1}));
  EXPECT_EQ(failureOf([&] { return jpegICCProfile(file); }), (Failure{Case::unsupported, "Holds several images."}));
}

TEST(JpegICCProfile, ProfileSizeLimit) {
  // The limit is inclusive: a profile of exactly this size is returned whole, and one more byte is
  // refused. That refusal is of kind limit, not unsupported, since the chunks themselves are well
  // formed.
  const Bytes largest = patterned(maxICCProfileBytes);
  EXPECT_EQ(jpegICCProfile(fixtures::withSegmentsAfterSOI(plainJpeg(), fixtures::iccSegments(largest))), largest);

  const Bytes over = fixtures::withSegmentsAfterSOI(plainJpeg(), fixtures::iccSegments(patterned(maxICCProfileBytes + 1)));
  EXPECT_EQ(failureOf([&] { return jpegICCProfile(over); }), (Failure{Case::limit, "icc_bytes"}));

  // 255 full chunks: the most the numbering allows, far over the limit.
  std::vector<Bytes> chunks;
  for (int i = 1; i <= 255; ++i) chunks.push_back(iccChunk(i, 255, Bytes(maxICCChunkBytes, 0x5A)));
  const Bytes most = fixtures::withSegmentsAfterSOI(plainJpeg(), chunks);
  EXPECT_EQ(failureOf([&] { return jpegICCProfile(most); }), (Failure{Case::limit, "icc_bytes"}));
}

// ================================================================================
// JPEG density and property numbers

TEST(FinitePositiveDouble, AcceptsOnlyFinitePositiveNumbers) {
  struct Row {
    const char* name;
    std::optional<Json> value;
    std::optional<double> result;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Values are tested by type before size: booleans and numeric text are refused rather than
  // converted. Accepted numbers come back unrounded, so 72.009 stays 72.009, and there is no upper
  // bound besides being finite. Negative zero is refused like zero.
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
  // A property that is absent is passed as a null pointer, which is different from a JSON null;
  // both must give no number.
  for (const Row& row : rows)
    EXPECT_EQ(finitePositiveDouble(row.value ? &*row.value : nullptr), row.result) << row.name;
}

TEST(JpegDensity, ReadsJfifOrDpiProperties) {
  namespace property = platform::property;
  const double inf = std::numeric_limits<double>::infinity();
  // These builders take Json, so a row can put text, booleans or infinity where a number belongs.
  auto dpi = [](Json x, Json y) { return Json{{property::dpiWidth, x}, {property::dpiHeight, y}}; };
  auto jfif = [](Json unit, Json x, Json y) {
    return Json{{property::jfifDensityUnit, unit}, {property::jfifXDensity, x}, {property::jfifYDensity, y}};
  };
  // properties is taken by value, so the nested dictionary is added to a copy and the result can
  // be used directly in a row.
  auto with = [](Json properties, Json jfifDictionary) {
    properties[property::jfifDictionary] = std::move(jfifDictionary);
    return properties;
  };
  // A JPEG density is expected as a fraction with denominator 1, so 300 is stated as 300/1.
  auto whole = [](std::uint64_t x, std::uint64_t y) { return Density{{x, 1}, {y, 1}}; };
  const Failure unrepresentable{Case::unsupported, "unrepresentable_density"};

  struct Row {
    const char* name;
    Json properties;
    // A row has one of three outcomes: a density, no density at all, or a failure. The inner
    // optional separates the first two.
    std::variant<std::optional<Density>, Failure> result;
  };
  // JFIF values are used only when the unit is the number 1, as integer or float; otherwise the
  // DPI properties decide. With unit 1, both values absent means no density, even if DPI
  // properties exist, and one absent value is a failure. Values below 1 are refused before
  // rounding, so 0.999 does not become 1. Halves round up, as 299.5 to 300, and 2835 pixels per
  // metre are 72.009 DPI, which gives 72.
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
    // The alternative held by the row selects the check: a Failure must have been thrown,
    // otherwise the call must have returned exactly the stated optional.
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
  // All failures but the last are of kind output, because the writer works on what an encoder has
  // just produced. The reader reports similar damage in a user's file as unreadable.
  const Failure invalid{Case::output, "invalid JPEG or ICC profile"};
  const Failure density{Case::output, "JPEG density must be whole DPI in 1..65535"};
  const Failure incomplete{Case::output, "incomplete encoded JPEG"};
  const Failure marker{Case::output, "invalid encoded JPEG marker"};
  const Failure segment{Case::output, "invalid encoded JPEG segment"};
  const Failure outputBytes{Case::limit, "output_bytes"};
  // 16777216 bytes, large enough that the size limit cannot be the reason for a refusal in rows
  // about something else.
  const std::int64_t roomy = 1 << 24;
  // A well-formed segment that puts the defect under test, or the end of the data, behind at least
  // one good segment.
  const Bytes dqt = fixtures::segment(0xDB, Bytes(65, 1));

  struct Row {
    const char* name;
    Bytes encoded;
    Bytes icc;
    std::optional<Density> density;
    std::int64_t maxBytes;
    Failure failure;
  };
  // Rows with two defects fix the order of checks: SOI and profile first, then density, then the
  // marker structure. A density needs denominator 1, so 144/2 is refused although it equals 72,
  // and a numerator of 2^32 + 72 must not be cut down to 72. Unlike the reader, the writer accepts
  // no fill bytes: in FF FF DB 00 the second FF is taken as the marker code and DB 00 as a length
  // of 56064, which runs past the end.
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
    // The profile size and the number of profile bytes expected in each chunk, in order.
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  // A segment's length field holds at most 65535. Less its own 2 bytes and the 14 of identifier,
  // number and total, 65519 are left for the profile. One byte more therefore starts a second
  // chunk.
  const std::vector<Row> rows = {
      {1, {1}},
      {65519, {65519}},
      {65520, {65519, 1}},
      {3 * 65519 + 5, {65519, 65519, 65519, 5}},
      {maxICCProfileBytes, [] {
         // 64 full pieces hold 4193216 bytes, and the last 1088 bring the sum to 4194304, the
         // largest profile accepted.
         std::vector<std::size_t> pieces(64, 65519);
         pieces.push_back(1088);
         return pieces;
       }()},
  };
  for (const Row& row : rows) {
    const Bytes icc = patterned(row.size);
    const Bytes rebuilt = jpegWithICC(encoded, icc, std::nullopt, std::numeric_limits<std::int64_t>::max());
    // The round trip alone would also pass with another way of splitting, so the chunk headers are
    // checked separately below.
    EXPECT_EQ(jpegICCProfile(rebuilt), icc) << row.size;

    const std::vector<Segment> segments = segmentsBeforeScan(rebuilt);
    // Stops the test before the loop would index segments that are not there.
    ASSERT_GE(segments.size(), row.pieces.size()) << row.size;
    for (std::size_t i = 0; i < row.pieces.size(); ++i) {
      const Bytes& s = segments[i].bytes;
      // The length field covers itself (2), the identifier (12), number and total (2) and the
      // piece. The segment is two bytes longer because of the marker, so a one-byte piece gives a
      // length of 17 and 19 bytes in all.
      const std::size_t length = row.pieces[i] + 16;
      ASSERT_EQ(s.size(), length + 2) << row.size << " chunk " << i;
      // The first 18 bytes are everything in front of the profile data: marker, length,
      // identifier, number and total. Numbers start at 1, hence i + 1.
      EXPECT_EQ(Bytes(s.begin(), s.begin() + 18),
                join({{0xFF, 0xE2, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)},
                      text(std::string_view("ICC_PROFILE\0", 12)),
                      {static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(row.pieces.size())}}))
          << row.size << " chunk " << i;
    }
    // The segment behind the last expected piece must be something else, which shows that no extra
    // chunk was written.
    EXPECT_NE(segments[row.pieces.size()].code, 0xE2) << row.size;
  }

  // The smallest case byte for byte: length field 17, chunk 1 of 1, the one byte.
  const Bytes one = jpegWithICC(encoded, Bytes{0x42}, std::nullopt, 1 << 20);
  EXPECT_EQ(Bytes(one.begin(), one.begin() + 21),
            join({soi, {0xFF, 0xE2, 0x00, 0x11}, text(std::string_view("ICC_PROFILE\0", 12)), {0x01, 0x01, 0x42}}));
}

TEST(JpegWithICC, WritesTheJfifDensitySegment) {
  // The encoder's file states a density in another unit, so a segment left over from it would be
  // told apart from the new one.
  const Bytes encoded = plainJpeg({.densityUnit = 2, .xDensity = 28, .yDensity = 28});
  struct Row {
    Density density;
    Bytes app0;
  };
  // Each density is stored as two big-endian 16-bit numbers, X before Y: 300 and 600 appear as 01
  // 2C and 02 58. The pair 65535 and 1 covers both ends of the allowed range and would show
  // swapped axes.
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
    // Skips the two SOI bytes, so the 18 bytes compared must stand directly behind them.
    EXPECT_EQ(Bytes(rebuilt.begin() + 2, rebuilt.begin() + 20), row.app0);
    // The encoder's own APP0 (2 dots per centimetre) is gone; ours is the only one.
    const std::vector<std::uint8_t> found = codes(segmentsBeforeScan(rebuilt));
    EXPECT_EQ(std::count(found.begin(), found.end(), 0xE0), 1);
    EXPECT_EQ(found.front(), 0xE0);
    // The profile follows the density segment at once, ahead of the encoder's tables.
    EXPECT_EQ(found[1], 0xE2);

    // The header reader of this system sees the density that was asked for.
    auto source = platform::ImageSource::openBytes(rebuilt);
    // An assertion, because the next line dereferences the pointer.
    ASSERT_NE(source->properties(), nullptr);
    EXPECT_EQ(jpegDensity(*source->properties()), row.density);
  }
}

TEST(JpegWithICC, KeepsTablesFrameAndScanAndDropsApplicationData) {
  // Its code 0xDD lies in the range that is kept, so this segment must survive even though it
  // stands behind many that are dropped.
  const Bytes dri{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00};
  const Bytes adobe = fixtures::segment(0xEE, join({text("Adobe"), {0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x01}}));
  struct Row {
    const char* name;
    Bytes encoded;
  };
  // The last row mixes segments to drop with one to keep. Its old profile of 70000 bytes fills two
  // chunks, so a writer that removed just the first would fail.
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
    std::vector<Bytes> kept, keptWithApp0;
    for (const Segment& s : original) {
      // Codes up to 0xDF, such as tables and frame headers, are needed for decoding and are kept.
      // Higher ones, the application data, comments and 0xF0 here, are dropped. The exception is
      // APP0, which stays when no density is asked for, since nothing replaces it.
      if (s.code <= 0xDF) kept.push_back(s.bytes);
      if (s.code <= 0xDF || s.code == 0xE0) keptWithApp0.push_back(s.bytes);
    }
    for (const bool withDensity : {false, true}) {
      const std::optional<Density> density =
          withDensity ? std::optional<Density>(Density{{150, 1}, {150, 1}}) : std::nullopt;
      const Bytes rebuilt = jpegWithICC(row.encoded, icc, density, 1 << 24);
      const std::vector<Segment> segments = segmentsBeforeScan(rebuilt);
      std::vector<Bytes> rest;
      // Skips what the writer added: the density segment, if one was asked for, and then the run
      // of ICC chunks. What is left must be the encoder's segments in their old order, with none
      // of its own APP2 segments among them.
      std::size_t at = withDensity ? 1 : 0;
      while (at < segments.size() && segments[at].code == 0xE2) ++at;
      for (; at < segments.size(); ++at) rest.push_back(segments[at].bytes);
      EXPECT_EQ(rest, withDensity ? kept : keptWithApp0) << row.name << " density " << withDensity;
      // The coded image must be copied byte for byte; decoding it anew would cost quality.
      EXPECT_EQ(fromScan(rebuilt), fromScan(row.encoded)) << row.name;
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
  // 70000 bytes split into 65519 and 4481, which makes the two chunks counted below.
  const Bytes icc = patterned(70000);
  const Density density{{96, 1}, {96, 1}};
  const std::size_t size = jpegWithICC(encoded, icc, density, std::numeric_limits<std::int64_t>::max()).size();
  // Our APP0 replaces the encoder's (18 bytes each); two chunks add 18 bytes each.
  EXPECT_EQ(size, encoded.size() + 2 * 18 + icc.size());
  // A limit equal to the result's size is enough, and one byte less is refused. The size was
  // measured with the largest possible limit, so it does not depend on the limit under test.
  EXPECT_EQ(jpegWithICC(encoded, icc, density, static_cast<std::int64_t>(size)).size(), size);
  EXPECT_EQ(failureOf([&] { return jpegWithICC(encoded, icc, density, static_cast<std::int64_t>(size) - 1); }),
            (Failure{Case::limit, "output_bytes"}));
}

TEST(JpegWithICC, RebuiltFileDecodesWithItsProfile) {
  const Bytes dri{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00};
  for (const int components : {1, 3}) {
    // The encoder's file brings a profile of its own. The extracted bytes can match only if that
    // one was removed and the new one written in full.
    const Bytes encoded = fixtures::withSegmentsAfterSOI(
        plainJpeg({.components = components}),
        {fixtures::exifSegment(3), fixtures::iccSegments(text("the encoder's own profile"))[0], dri});
    // Needs three chunks, of 65519, 65519 and 18962 bytes, so djpeg has to join them.
    const Bytes icc = patterned(150000);
    const Bytes rebuilt = jpegWithICC(encoded, icc, Density{{300, 1}, {300, 1}}, 1 << 24);
    const std::string in = temporaryPath("rebuilt.jpg"), out = temporaryPath("rebuilt.icc");
    fixtures::writeFile(in, rebuilt);
    // djpeg decodes the file with another JPEG reader than the one tested here and writes the
    // profile it finds to out. The pixels are discarded, since only a clean decode matters.
    const auto [status, output] = run("djpeg -icc '" + out + "' -outfile /dev/null '" + in + "'");
    EXPECT_EQ(status, 0) << output;
    // Warnings go to standard error, which run() collects, so a file that decodes with complaints
    // fails as well.
    EXPECT_EQ(output, "");
    EXPECT_EQ(readFile(out), icc) << components;
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
}

// ================================================================================
// PNG profile reading

TEST(PngLength, ReadsBigEndianWithinBounds) {
  // Nine bytes, so offset 5 is the last from which four can be read; it gives FF FF FF 80. Offset
  // 6 would need a tenth byte.
  const Bytes data{0x00, 0x00, 0x00, 0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_EQ(pngLength(data, 0), 13u);
  EXPECT_EQ(pngLength(data, 4), 4294967295u);
  EXPECT_EQ(pngLength(data, 5), 0xFFFFFF80u);
  const Failure truncated{Case::unreadable, "truncated PNG chunk length"};
  // The two largest offsets guard against overflow: adding 4 to the maximum minus 1 wraps round to
  // 2, which would seem to lie within the data.
  for (const std::size_t offset : {std::size_t{6}, std::size_t{9}, std::size_t{10},
                                   std::numeric_limits<std::size_t>::max() - 1, std::numeric_limits<std::size_t>::max()})
    EXPECT_EQ(failureOf([&] { return pngLength(data, offset); }), truncated) << offset;
  EXPECT_EQ(failureOf([&] { return pngLength({}, 0); }), truncated);
}

TEST(ZlibStreams, InflateToOneUpToMaximumBytes) {
  const Bytes data = patterned(5000);
  const Bytes stream = zlibCompress(data);
  // Level 9 shows in the second byte of the stream header.
  ASSERT_GE(stream.size(), 2u);
  EXPECT_EQ(stream[0], 0x78);
  EXPECT_EQ(stream[1], 0xDA);
  // The maximum is inclusive and only a bound: a stream of exactly 5000 bytes passes with 5000,
  // and a larger maximum does not change the result.
  EXPECT_EQ(zlibDecompress(stream, 5000), data);
  EXPECT_EQ(zlibDecompress(stream, 1 << 20), data);

  // A zlib stream ends with a 4-byte checksum, so removing five bytes also takes the last byte of
  // the compressed data.
  const Bytes cut(stream.begin(), stream.end() - 5);
  Bytes damaged = stream;
  damaged[stream.size() / 2] ^= 0xFF;
  struct Row {
    const char* name;
    Bytes stream;
    std::size_t maximum;
  };
  const std::vector<Row> rows = {
      {"one byte over the maximum", stream, 4999},
      {"cut off", cut, 5000},
      {"damaged", damaged, 5000},
      {"empty input", {}, 5000},
      {"inflates to nothing", zlibCompress({}), 5000},
      {"raw deflate without zlib header", Bytes(stream.begin() + 2, stream.end()), 5000},
      {"maximum zero", stream, 0},
  };
  // Only the fact of a refusal is checked here, not its kind or message. An empty result counts as
  // a failure too, so callers never receive zero bytes as a success.
  for (const Row& row : rows)
    EXPECT_TRUE(failureOf([&] { return zlibDecompress(row.stream, row.maximum); }).has_value()) << row.name;
}

TEST(PngICCProfile, RefusesBrokenStructure) {
  // Thirteen bytes of arbitrary content are enough, because the profile reader does not interpret
  // the header.
  const Bytes ihdr = chunk("IHDR", Bytes(13, 1));
  const Bytes profile = text("profile bytes");
  const Failure signatureMissing{Case::unreadable, "invalid PNG signature"};
  const Failure truncated{Case::unreadable, "truncated PNG"};
  const Failure invalid{Case::unreadable, "invalid PNG chunk"};
  const Failure multiple{Case::unsupported, "multiple_icc_profiles"};
  const Failure malformed{Case::unsupported, "malformed_icc"};
  Bytes huge = png({ihdr});
  // The length 4294967295 tests the bounds arithmetic: adding the 12 bytes around the data in 32
  // bits would wrap to 11 and seem to fit.
  put32(huge, 0xFFFFFFFF);
  huge.insert(huge.end(), {'I', 'D', 'A', 'T', 0, 0, 0, 0});
  Bytes onePast = png({ihdr, chunk("IDAT", Bytes(10, 0))});
  // The chunk should take 12 + 10 = 22 bytes and now has 21. That is enough for its length and
  // type to be read, so it is an invalid chunk rather than a truncated file.
  onePast.pop_back();

  struct Row {
    const char* name;
    Bytes data;
    Failure failure;
  };
  // Fewer than 12 bytes behind a chunk are a truncated file, as no chunk is that short. The walk
  // goes on past IEND, so a second profile there still counts. A malformed first profile is
  // reported before the second is seen. A profile over the limit is malformed_icc here, while the
  // JPEG reader reports the limit itself.
  const std::vector<Row> rows = {
      {"empty", {}, signatureMissing},
      {"seven signature bytes", Bytes(pngSignature, pngSignature + 7), signatureMissing},
      {"signature with a changed byte", [] { Bytes s = signature(); s[4] = '\n'; return s; }(), signatureMissing},
      {"JPEG", plainJpeg(), signatureMissing},
      {"signature and 11 bytes", join({signature(), Bytes(11, 0)}), truncated},
      {"signature and 1 byte", join({signature(), Bytes(1, 0)}), truncated},
      {"five bytes behind the last chunk", join({plainPng(), Bytes(5, 0)}), truncated},
      {"length 4294967295", huge, invalid},
      {"chunk one byte short", onePast, invalid},
      {"two valid iCCP", png({ihdr, iccp(profile), iccp(profile), chunk("IEND", {})}), multiple},
      {"second iCCP behind IEND", png({ihdr, iccp(profile), chunk("IEND", {}), iccp(profile)}), multiple},
      {"malformed iCCP before another",
       png({ihdr, chunk("iCCP", iccpData("", 0, deflate(profile))), iccp(profile)}), malformed},
      {"empty name", png({ihdr, chunk("iCCP", iccpData("", 0, deflate(profile)))}), malformed},
      {"no zero byte", png({ihdr, chunk("iCCP", text("ICC Profile"))}), malformed},
      {"empty data", png({ihdr, chunk("iCCP", {})}), malformed},
      {"name and zero only", png({ihdr, chunk("iCCP", join({text("ICC Profile"), {0}}))}), malformed},
      {"compression method 1", png({ihdr, chunk("iCCP", iccpData("ICC Profile", 1, deflate(profile)))}), malformed},
      {"method 0 with no stream", png({ihdr, chunk("iCCP", iccpData("ICC Profile", 0, {}))}), malformed},
      {"stream that is no zlib", png({ihdr, chunk("iCCP", iccpData("ICC Profile", 0, profile))}), malformed},
      {"stream cut off",
       png({ihdr, chunk("iCCP", iccpData("ICC Profile", 0, [&] { Bytes s = deflate(patterned(3000)); s.resize(s.size() / 2); return s; }()))}),
       malformed},
      {"stream of nothing", png({ihdr, chunk("iCCP", iccpData("ICC Profile", 0, deflate({})))}), malformed},
      {"profile one byte over the limit", png({ihdr, iccp(Bytes(maxICCProfileBytes + 1, 0x33))}), malformed},
  };
  for (const Row& row : rows)
    EXPECT_EQ(failureOf([&] { return pngICCProfile(row.data); }), row.failure) << row.name;
}

TEST(PngICCProfile, ReadsTheProfile) {
  const Bytes ihdr = chunk("IHDR", Bytes(13, 1));
  const Bytes iend = chunk("IEND", {});
  const Bytes profile = patterned(3000);
  const Bytes iccpChunk = iccp(profile);
  // Puts the profile directly behind the first chunk and keeps the others in order, so an
  // encoder's complete file can be read with a known profile.
  auto withProfileAfterIHDR = [&](const Bytes& file) {
    const std::vector<Chunk> chunks = chunksOf(file);
    std::vector<Bytes> out{chunks[0].bytes, iccpChunk};
    for (std::size_t i = 1; i < chunks.size(); ++i) out.push_back(chunks[i].bytes);
    return pngFromChunks(out);
  };
  struct Row {
    const char* name;
    Bytes data;
    std::optional<Bytes> profile;
  };
  // The reader is lenient where the profile itself is not affected: it checks no CRC, accepts the
  // chunk at any place and sets no upper bound on the name. Types are compared exactly, so the
  // malformed ICCP and iCCp chunks are passed over instead of being refused.
  const std::vector<Row> rows = {
      {"signature only", signature(), std::nullopt},
      {"encoder output without iCCP", plainPng(), std::nullopt},
      {"sRGB, gAMA and cHRM play no part",
       png({ihdr, chunk("sRGB", {0}), chunk("gAMA", {0, 0, 0xB1, 0x8F}), chunk("cHRM", Bytes(32, 0)), iend}),
       std::nullopt},
      {"encoder output with iCCP", withProfileAfterIHDR(plainPng({.colorType = 6})), profile},
      {"wrong CRC accepted",
       png({ihdr, chunk("iCCP", iccpData("x", 0, deflate(profile)), 0xDEADBEEF), chunk("IEND", {}, 0)}), profile},
      {"iCCP behind IEND", png({ihdr, iend, iccpChunk}), profile},
      {"iCCP first of all", png({iccpChunk}), profile},
      {"one-byte name", png({ihdr, chunk("iCCP", iccpData("x", 0, deflate(profile)))}), profile},
      {"name longer than 79 bytes", png({ihdr, chunk("iCCP", iccpData(std::string(200, 'n'), 0, deflate(profile)))}),
       profile},
      {"one-byte profile", png({ihdr, iccp({0x42})}), Bytes{0x42}},
      {"type is compared exactly", png({ihdr, chunk("ICCP", iccpData("", 9, {})), chunk("iCCp", {})}), std::nullopt},
      {"profile of exactly the limit", png({ihdr, iccp(patterned(maxICCProfileBytes))}), patterned(maxICCProfileBytes)},
  };
  for (const Row& row : rows) {
    std::optional<Bytes> found;
    // The value is kept by the assignment inside the lambda, so an unexpected exception is
    // reported with the row's name and the loop goes on.
    EXPECT_EQ(failureOf([&] { return found = pngICCProfile(row.data); }), std::nullopt) << row.name;
    EXPECT_EQ(found, row.profile) << row.name;
  }
}

TEST(PngRepresentableDPI, NearestWholePixelsPerMetre) {
  struct Row {
    double dpi;
    Rational result;
  };
  // The DPI value is rounded to whole pixels per metre and stated as that count times 127/5000, in
  // lowest terms. For 72, 72 / 0.0254 is about 2834.6, so 2835, and 2835 x 127 / 5000 is
  // 72009/1000. Half a pixel per metre rounds up: 0.0127 gives 1 and so 127/5000, while 0.0126
  // gives 0.
  const std::vector<Row> rows = {
      {72, {72009, 1000}},      {72.009, {72009, 1000}}, {96, {24003, 250}},   {300, {1499997, 5000}},
      {600, {1499997, 2500}},   {254, {254, 1}},         {2.54, {127, 50}},    {0.0126, {0, 1}},
      {0.0127, {127, 5000}},    {1e-300, {0, 1}},        {0.0254, {127, 5000}}, {72.5, {181229, 2500}},
      // 4294967295 pixels per metre, the largest a pHYs chunk holds.
      {4294967295 * 0.0254, {109092169293, 1000}},
  };
  for (const Row& row : rows) EXPECT_EQ(pngRepresentableDPI(row.dpi), row.result) << row.dpi;

  // The rule is stable on its own results.
  for (std::uint64_t pixelsPerMetre : {1ull, 39ull, 2835ull, 3780ull, 11811ull, 23622ull, 100000ull, 4294967295ull}) {
    const Rational first = pngRepresentableDPI(static_cast<double>(pixelsPerMetre) * 0.0254);
    // Turning the fraction into a double and applying the rule again must give the same pixel
    // count. Otherwise a density could drift each time a file is read and written.
    EXPECT_EQ(pngRepresentableDPI(static_cast<double>(first.numerator) / static_cast<double>(first.denominator)), first)
        << pixelsPerMetre;
  }
}

TEST(PngRepresentableDPI, RefusesValuesOutsideSixtyFourBits) {
  const double inf = std::numeric_limits<double>::infinity();
  // Over the denominator 5000, 4e15 DPI needs a numerator of about 2e19, above the 64-bit maximum
  // of about 1.84e19. For 3.6e15 below it is about 1.8e19, which still fits.
  for (const double dpi : {inf, -inf, std::nan(""), -72.0, 1e300, 4e15})
    EXPECT_EQ(failureOf([&] { return pngRepresentableDPI(dpi); }), (Failure{Case::unsupported, "unrepresentable_density"}))
        << dpi;
  // Just inside 64 bits the value is still stated exactly.
  const Rational large = pngRepresentableDPI(3.6e15);
  // Doubles near 3.6e15 are 0.5 apart and the pixel count is rounded as well, so the comparison
  // allows a difference of 1.
  EXPECT_NEAR(static_cast<double>(large.numerator) / static_cast<double>(large.denominator), 3.6e15, 1.0);
}

TEST(PngCRC32, MatchesTheChunkChecksum) {
  EXPECT_EQ(pngCRC32({}), 0u);
  // An IEND chunk has no data, so its stored CRC is that of the four type letters alone.
  EXPECT_EQ(pngCRC32(text("IEND")), 0xAE426082u);
  // The usual check value of CRC-32, which fixes polynomial, bit order and final inversion
  // together.
  EXPECT_EQ(pngCRC32(text("123456789")), 0xCBF43926u);
}

// ================================================================================
// PNG writer

TEST(PngWithICC, KeepsCriticalChunksAndPhysAndPlacesTheProfileBehindIHDR) {
  const Bytes encoded = plainPng({.pixelsPerMetreX = 2835});
  const std::vector<Chunk> chunks = chunksOf(encoded);
  // Confirms the layout before the fixed indexes 0 to 3 are used below.
  ASSERT_EQ(types(encoded), (std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}));
  const Bytes& ihdr = chunks[0].bytes;
  const Bytes& phys = chunks[1].bytes;
  const Bytes& iend = chunks[3].bytes;
  // The image data split in two, as encoders do for large images.
  const Bytes& data = chunks[2].data;
  // Each half becomes a chunk with its own length and CRC. The writer must keep both, in order and
  // unmerged.
  const Bytes idat1 = chunk("IDAT", Bytes(data.begin(), data.begin() + static_cast<long>(data.size() / 2)));
  const Bytes idat2 = chunk("IDAT", Bytes(data.begin() + static_cast<long>(data.size() / 2), data.end()));
  const Bytes srgb = chunk("sRGB", {0}), gama = chunk("gAMA", {0, 0, 0xB1, 0x8F});
  const Bytes text1 = chunk("tEXt", join({text("Software"), {0}, text("encoder")}));
  const Bytes time = chunk("tIME", {0x07, 0xE8, 1, 2, 3, 4, 5});
  const Bytes exif = chunk("eXIf", fixtures::exifTiff(6));
  const Bytes itxt = chunk("iTXt", join({text("Comment"), {0, 0, 0, 0, 0}, text("note")}));
  const Bytes ztxt = chunk("zTXt", join({text("Comment"), {0, 0}, zlibCompress(text("note"))}));
  const Bytes oldICC = iccp(text("the encoder's profile"));
  // A capital first letter marks a chunk as critical in PNG. The writer keeps such a chunk even
  // when it does not know the type, since the image may depend on it.
  const Bytes unknownCritical = chunk("ZZZZ", {1, 2, 3});
  // The wrong checksum must come through unchanged, which shows that kept chunks are copied and
  // not written anew.
  const Bytes badCRC = chunk("IDAT", {}, 0x12345678);

  struct Row {
    const char* name;
    std::vector<Bytes> encoded;
    std::vector<Bytes> expected;  // behind the new iCCP
  };
  // Critical chunks and pHYs are kept, and other ancillary chunks are dropped, among them sRGB,
  // gAMA and an old iCCP. The rule depends on the type and not on the place, so it applies behind
  // IEND as well.
  const std::vector<Row> rows = {
      {"usual ancillary chunks", {ihdr, srgb, gama, phys, idat1, idat2, text1, iend}, {phys, idat1, idat2, iend}},
      {"encoder's own iCCP", {ihdr, oldICC, phys, idat1, idat2, iend}, {phys, idat1, idat2, iend}},
      {"metadata chunks", {ihdr, time, exif, idat1, itxt, idat2, ztxt, iend}, {idat1, idat2, iend}},
      {"unknown critical chunk and bad CRC", {ihdr, unknownCritical, idat1, idat2, badCRC, iend},
       {unknownCritical, idat1, idat2, badCRC, iend}},
      {"chunks behind IEND", {ihdr, idat1, idat2, iend, text1, phys, unknownCritical}, {idat1, idat2, iend, phys, unknownCritical}},
  };
  const Bytes icc = patterned(2000);
  // The new profile chunk is taken from a first result, where it must be at index 1, and reused in
  // each row's expectation. Its content is verified separately after the loop.
  const Bytes ours = chunksOf(pngWithICC(encoded, icc, 1 << 20))[1].bytes;
  for (const Row& row : rows) {
    const Bytes rebuilt = pngWithICC(pngFromChunks(row.encoded), icc, 1 << 20);
    std::vector<Bytes> expected{ihdr, ours};
    expected.insert(expected.end(), row.expected.begin(), row.expected.end());
    EXPECT_EQ(rebuilt, pngFromChunks(expected)) << row.name;
  }

  // Our chunk: name, method 0, a level-9 stream of the profile, and the chunk's CRC.
  const std::vector<Chunk> rebuilt = chunksOf(pngFromChunks({ihdr, ours}));
  ASSERT_EQ(rebuilt[1].type, "iCCP");
  const Bytes& body = rebuilt[1].data;
  // 13 bytes: the eleven of the name, the zero that ends it and the method.
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 13), join({text("ICC Profile"), {0, 0}}));
  EXPECT_EQ(Bytes(body.begin() + 13, body.end()), zlibCompress(icc));
  // Building the chunk again from its data with the test's own helper checks the length field and
  // the CRC.
  EXPECT_EQ(ours, chunk("iCCP", body));
}

TEST(PngWithICC, PaletteImageKeepsItsPalette) {
  const Bytes encoded = plainPng({.colorType = 3, .trns = true});
  const Bytes rebuilt = pngWithICC(encoded, text("icc"), 1 << 20);
  // PLTE is critical and stays behind the profile, as it stood behind IHDR. tRNS starts with a
  // small letter and is dropped like other ancillary chunks.
  EXPECT_EQ(types(rebuilt), (std::vector<std::string>{"IHDR", "iCCP", "PLTE", "IDAT", "IEND"}));
}

TEST(PngWithICC, ProfileRoundTrips) {
  const Bytes encoded = plainPng({.colorType = 6, .pixelsPerMetreX = 3780});
  // The sizes run from one byte to the limit itself, which must be accepted when writing as well
  // as when reading.
  for (const std::size_t size : {std::size_t{1}, std::size_t{557}, std::size_t{65520}, maxICCProfileBytes}) {
    const Bytes icc = patterned(size);
    const Bytes rebuilt = pngWithICC(encoded, icc, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(pngICCProfile(rebuilt), icc) << size;
  }
  // Two profiles would make the result unreadable here, so a second IHDR gets none.
  const std::vector<Chunk> chunks = chunksOf(encoded);
  std::vector<Bytes> doubled;
  for (const Chunk& c : chunks) doubled.push_back(c.bytes);
  // Places a copy of IHDR directly behind the first one.
  doubled.insert(doubled.begin() + 1, chunks[0].bytes);
  const Bytes rebuilt = pngWithICC(pngFromChunks(doubled), text("icc"), 1 << 20);
  // The profile comes behind the first IHDR and in front of the second, while the repeated IHDR
  // itself is kept as a critical chunk.
  EXPECT_EQ(types(rebuilt), (std::vector<std::string>{"IHDR", "iCCP", "IHDR", "pHYs", "IDAT", "IEND"}));
  EXPECT_EQ(pngICCProfile(rebuilt), text("icc"));
}

TEST(PngWithICC, RefusesBadEncoderOutput) {
  const Bytes encoded = plainPng();
  const Bytes icc = text("profile");
  // The chunk claims 50 bytes of data, but 20 follow its type. At least 12 bytes are left, so the
  // check for a truncated file passes and the one on the chunk's length refuses it.
  const Bytes runsPast = join({signature(), chunksOf(encoded)[0].bytes, {0, 0, 0, 50}, text("IDAT"), Bytes(20, 0)});
  struct Row {
    const char* name;
    Bytes encoded;
    Bytes icc;
    std::int64_t maxBytes;
    Failure failure;
  };
  const Failure outputBytes{Case::limit, "output_bytes"};
  // Without an IHDR there is no place for the profile, and the writer reports that as output_bytes
  // even when the limit is ample. The type must match exactly, so iHDR does not count. The
  // profile's size is checked against its own limit, whatever maxBytes allows.
  const std::vector<Row> rows = {
      {"no signature", plainJpeg(), icc, 1 << 20, {Case::output, "ImageIO returned an invalid PNG signature"}},
      {"empty", {}, icc, 1 << 20, {Case::output, "ImageIO returned an invalid PNG signature"}},
      {"five bytes behind the last chunk", join({encoded, Bytes(5, 0)}), icc, 1 << 20,
       {Case::output, "ImageIO returned a truncated PNG"}},
      {"last chunk runs past the end", runsPast, icc, 1 << 20, {Case::output, "ImageIO returned an invalid PNG chunk"}},
      {"signature only", signature(), icc, 1 << 20, outputBytes},
      {"no IHDR", png({chunk("IDAT", {1}), chunk("IEND", {})}), icc, 1 << 20, outputBytes},
      {"lower-case ihdr", png({chunk("iHDR", Bytes(13, 0)), chunk("IEND", {})}), icc, 1 << 20, outputBytes},
      {"limit below the result", encoded, icc, 50, outputBytes},
      {"negative limit", encoded, icc, -5, outputBytes},
      {"empty profile", encoded, {}, 1 << 20, {Case::output, "invalid PNG or ICC profile"}},
      {"profile over the limit", encoded, Bytes(maxICCProfileBytes + 1, 1), 1 << 24,
       {Case::output, "invalid PNG or ICC profile"}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(failureOf([&] { return pngWithICC(row.encoded, row.icc, row.maxBytes); }), row.failure) << row.name;
}

TEST(PngWithICC, SizeLimitIsInclusive) {
  const Bytes encoded = plainPng();
  const Bytes icc = patterned(4000);
  const std::size_t size = pngWithICC(encoded, icc, std::numeric_limits<std::int64_t>::max()).size();
  // The profile chunk adds 12 bytes of length, type and CRC and 13 of name, zero and method in
  // front of the stream. The sum holds because this encoder output has no chunk that the writer
  // would drop.
  EXPECT_EQ(size, encoded.size() + 12 + 13 + zlibCompress(icc).size());
  EXPECT_EQ(pngWithICC(encoded, icc, static_cast<std::int64_t>(size)).size(), size);
  // One byte below the measured size must be refused, so the limit applies to the finished file,
  // signature and profile included.
  EXPECT_EQ(failureOf([&] { return pngWithICC(encoded, icc, static_cast<std::int64_t>(size) - 1); }),
            (Failure{Case::limit, "output_bytes"}));
}

TEST(PngWithICC, RebuiltFilePassesPngcheckAndKeepsItsDensity) {
  struct Row {
    const char* name;
    fixtures::PngOptions options;
    std::uint32_t pixelsPerMetre;
  };
  // The densities are whole pixels per metre, as pHYs stores them, so no rounding takes place when
  // the files are made. The rows also vary colour type and bit depth.
  const std::vector<Row> rows = {
      {"RGB at 72 DPI", {.colorType = 2, .pixelsPerMetreX = 2835}, 2835},
      {"gray 16-bit at 300 DPI", {.colorType = 0, .bitDepth = 16, .pixelsPerMetreX = 11811}, 11811},
      {"palette with transparency", {.colorType = 3, .trns = true, .pixelsPerMetreX = 3780}, 3780},
      {"RGBA with eXIf", {.colorType = 6, .pixelsPerMetreX = 23622, .exif = fixtures::exifTiff(6)}, 23622},
  };
  for (const Row& row : rows) {
    const Bytes encoded = join({plainPng(row.options)});
    const Bytes withText = [&] {
      std::vector<Bytes> chunks;
      for (const Chunk& c : chunksOf(encoded)) {
        chunks.push_back(c.bytes);
        // Adds a text chunk behind IHDR, just where the profile goes, so each row has something
        // for the writer to remove.
        if (c.type == "IHDR") chunks.push_back(chunk("tEXt", join({text("Title"), {0}, text("x")})));
      }
      return pngFromChunks(chunks);
    }();
    const Bytes icc = patterned(9000);
    const Bytes rebuilt = pngWithICC(withText, icc, 1 << 20);
    const std::string path = temporaryPath("rebuilt.png");
    fixtures::writeFile(path, rebuilt);
    // pngcheck tests the structure and the checksums independently of the code here and reports an
    // error through its exit status.
    const auto [status, output] = run("pngcheck -q '" + path + "'");
    EXPECT_EQ(status, 0) << row.name << ": " << output;
    std::remove(path.c_str());

    auto source = platform::ImageSource::openBytes(rebuilt);
    ASSERT_NE(source->properties(), nullptr) << row.name;
    const Json& properties = *source->properties();
    // Both sides go through the same rounding, so a reader that reports 72 and one that reports
    // 72.009 both match 2835 pixels per metre, as 72009/1000.
    const Rational expected = pngRepresentableDPI(row.pixelsPerMetre * 0.0254);
    for (const char* key : {platform::property::dpiWidth, platform::property::dpiHeight}) {
      // contains() comes first because a property may be absent; the null pointer then gives no
      // number, and the assertion below names the row.
      const std::optional<double> dpi = finitePositiveDouble(properties.contains(key) ? &properties[key] : nullptr);
      ASSERT_TRUE(dpi.has_value()) << row.name;
      EXPECT_EQ(pngRepresentableDPI(*dpi), expected) << row.name;
    }
  }
}

}  // namespace
