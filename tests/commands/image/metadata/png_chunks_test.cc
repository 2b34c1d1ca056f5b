// PNG chunks: profile and density reading, the rebuilt encoder output, and their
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
#include "commands/image/metadata/metadata_test_support.h"
#include "commands/image/metadata/png_chunks.h"
#include "image_fixtures.h"
#include "platform/image/image_source.h"
#include "read_file.h"

using namespace commands;

using namespace metadata_test;
using platform::pngSignature;

namespace {

// ---- PNG helpers --------------------------------------------------------------

void put32(Bytes& out, std::uint32_t value) {
  // Shifts of 24, 16, 8 and 0 put the highest byte first, as PNG integers need; the cast keeps the
  // low eight bits. 13 becomes 00 00 00 0D.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length field counts only the data, while the CRC covers type and data but not the length, so
// a chunk is always data.size() + 12 bytes. A given crc replaces the computed one, which lets a
// test write a wrong checksum; an explicit 0 counts as given.
Bytes chunk(std::string_view type, const Bytes& data, std::optional<std::uint32_t> crc = {}) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed = join({text(type), data});
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, crc.value_or(static_cast<std::uint32_t>(::crc32(0, typed.data(), static_cast<uInt>(typed.size())))));
  return out;
}

// Puts the signature in front and appends the chunks as they are, in the order given. Nothing is
// checked, so tests can leave out IHDR or place chunks behind IEND.
Bytes png(std::initializer_list<Bytes> chunks) {
  Bytes out = signature();
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Builds test streams directly with zlib, independent of the zlibCompress under test. Despite the
// name, compress2 writes a full zlib stream with header and checksum, not raw deflate data. Level
// 6 also sets these streams apart from the level 9 that the writer is expected to use.
Bytes deflate(const Bytes& data) {
  uLongf size = compressBound(data.size());
  Bytes out(size);
  // size goes in as the capacity of out and comes back as the number of bytes written, so the
  // resize below has to follow this call.
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 6), Z_OK);
  out.resize(size);
  return out;
}

// Name, zero terminator, method byte, then the stream unchanged. Every part is a parameter so that
// a test can break one of them alone: an empty name, another method, or a stream that does not
// inflate.
Bytes iccpData(std::string_view name, std::uint8_t method, const Bytes& stream) {
  return join({text(name), {0, method}, stream});
}

Bytes iccp(const Bytes& profile) { return chunk("iCCP", iccpData("ICC Profile", 0, deflate(profile))); }

// Holds copies, so it stays valid after the file it was cut from is gone. data is the payload
// alone; bytes also has length, type and CRC and can be put back into a file unchanged.
struct Chunk {
  std::string type;
  Bytes data;
  Bytes bytes;  // whole chunk
};

// Splits a file that is known to be well formed: each chunk's length must fit in the file, because
// only the 12 framing bytes are checked before the iterators are formed. CRCs are not verified,
// and the walk goes on behind IEND.
std::vector<Chunk> chunksOf(const Bytes& file) {
  std::vector<Chunk> out;
  std::size_t at = 8;
  // An empty chunk is 4 bytes of length, 4 of type and 4 of CRC, so fewer than 12 remaining bytes
  // cannot hold another one and end the walk.
  while (at + 12 <= file.size()) {
    const std::size_t length = pngLength(file, at);
    const auto begin = file.begin() + static_cast<long>(at);
    out.push_back({std::string(begin + 4, begin + 8), Bytes(begin + 8, begin + 8 + static_cast<long>(length)),
                   Bytes(begin, begin + 12 + static_cast<long>(length))});
    // An IHDR with 13 data bytes at offset 8 puts the next chunk at 8 + 12 + 13 = 33.
    at += 12 + length;
  }
  return out;
}

std::vector<std::string> types(const Bytes& file) {
  std::vector<std::string> out;
  for (const Chunk& c : chunksOf(file)) out.push_back(c.type);
  return out;
}

// An encoder's output rebuilt from its chunks with others placed among them.
Bytes pngFromChunks(const std::vector<Bytes>& chunks) {
  // Takes a vector where png() takes a braced list, for chunk lists put together at run time.
  // Chunk bytes are copied verbatim, wrong CRCs included.
  Bytes out = signature();
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// ================================================================================
// PNG profile reading

TEST(PngLength, ReadsBigEndianWithinBounds) {
  // Nine bytes, so 5 is the last offset with four bytes behind it: FF FF FF 80. Offset 6 leaves
  // only three.
  const Bytes data{0x00, 0x00, 0x00, 0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_EQ(pngLength(data, 0), 13u);
  EXPECT_EQ(pngLength(data, 4), 4294967295u);
  EXPECT_EQ(pngLength(data, 5), 0xFFFFFF80u);
  const Failure truncated{Case::unreadable, "truncated PNG chunk length"};
  // The two largest offsets catch a bounds check that adds before comparing: the maximum plus 4
  // wraps around to 3 and would look as if it were inside the data.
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
  // The maximum is inclusive and only an upper bound: 5000 bytes fit a maximum of 5000, and a
  // larger maximum still returns just the 5000.
  EXPECT_EQ(zlibDecompress(stream, 5000), data);
  EXPECT_EQ(zlibDecompress(stream, 1 << 20), data);

  // The last four bytes of a zlib stream are its checksum, so cutting five also removes the end of
  // the compressed data.
  const Bytes cut(stream.begin(), stream.end() - 5);
  Bytes damaged = stream;
  // The middle byte is changed so that header and checksum stay intact and the damage lies in the
  // compressed data.
  damaged[stream.size() / 2] ^= 0xFF;
  struct Row {
    const char* name;
    Bytes stream;
    std::size_t maximum;
  };
  // A stream that is valid but inflates to no bytes counts as a failure too, so a successful call
  // returns at least one byte.
  const std::vector<Row> rows = {
      {"one byte over the maximum", stream, 4999},
      {"cut off", cut, 5000},
      {"damaged", damaged, 5000},
      {"empty input", {}, 5000},
      {"inflates to nothing", zlibCompress({}), 5000},
      {"raw deflate without zlib header", Bytes(stream.begin() + 2, stream.end()), 5000},
      {"maximum zero", stream, 0},
  };
  // Only the fact that an ImageHelperError is thrown is checked here, not its kind or message.
  for (const Row& row : rows)
    EXPECT_TRUE(failureOf([&] { return zlibDecompress(row.stream, row.maximum); }).has_value()) << row.name;
}

TEST(PngICCProfile, RefusesBrokenStructure) {
  const Bytes ihdr = chunk("IHDR", Bytes(13, 1));
  const Bytes profile = text("profile bytes");
  const Failure signatureMissing{Case::unreadable, "invalid PNG signature"};
  const Failure truncated{Case::unreadable, "truncated PNG"};
  const Failure invalid{Case::unreadable, "invalid PNG chunk"};
  // Broken file framing is reported as unreadable. A file whose chunks can be walked but whose
  // profile cannot be used is reported as unsupported.
  const Failure multiple{Case::unsupported, "multiple_icc_profiles"};
  const Failure malformed{Case::unsupported, "malformed_icc"};
  // Twelve bytes follow the IHDR, enough for an empty chunk, so the length itself has to be
  // refused. Adding 12 to 4294967295 in 32 bits would wrap to 11 and seem to fit.
  Bytes huge = png({ihdr});
  put32(huge, 0xFFFFFFFF);
  huge.insert(huge.end(), {'I', 'D', 'A', 'T', 0, 0, 0, 0});
  // The IDAT takes 22 bytes and 21 remain. That is more than the 12 of an empty chunk, so the
  // failure is an invalid chunk and not a truncated file.
  Bytes onePast = png({ihdr, chunk("IDAT", Bytes(10, 0))});
  onePast.pop_back();

  struct Row {
    const char* name;
    Bytes data;
    Failure failure;
  };
  // Some rows fix which failure wins. A malformed iCCP followed by a valid one gives
  // malformed_icc, not multiple_icc_profiles. A second iCCP behind IEND still counts, so the walk
  // must not stop at IEND. Leftovers of 1, 5 or 11 bytes are too short for a chunk and give the
  // truncated failure.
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
  // Compares kind and message together. A call that returns normally yields nullopt, which equals
  // no Failure, so the row fails then as well.
  for (const Row& row : rows)
    EXPECT_EQ(failureOf([&] { return pngICCProfile(row.data); }), row.failure) << row.name;
}

TEST(PngICCProfile, ReadsTheProfile) {
  const Bytes ihdr = chunk("IHDR", Bytes(13, 1));
  const Bytes iend = chunk("IEND", {});
  const Bytes profile = patterned(3000);
  const Bytes iccpChunk = iccp(profile);
  // Expects the first chunk to be IHDR, as in encoder output, and puts the profile directly behind
  // it; the other chunks keep their order.
  auto withProfileAfterIHDR = [&](const Bytes& file) {
    const std::vector<Chunk> chunks = chunksOf(file);
    std::vector<Bytes> out{chunks[0].bytes, iccpChunk};
    for (std::size_t i = 1; i < chunks.size(); ++i) out.push_back(chunks[i].bytes);
    return pngFromChunks(out);
  };
  struct Row {
    const char* name;
    Bytes data;
    // nullopt means the file has no iCCP, which is a normal result and not a failure.
    std::optional<Bytes> profile;
  };
  // The reader is expected to be lenient about CRCs, the position of the chunk and the length of
  // the name, but strict about the type. The ICCP and iCCp chunks hold data that would be
  // malformed in an iCCP, so reading either would throw instead of giving nullopt.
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
    // The lambda stores the result in found as a side effect. After a throw found would stay empty
    // and look like a file without a profile, so the absence of a failure is checked on its own.
    EXPECT_EQ(failureOf([&] { return found = pngICCProfile(row.data); }), std::nullopt) << row.name;
    EXPECT_EQ(found, row.profile) << row.name;
  }
}

TEST(PngRepresentableDPI, NearestWholePixelsPerMetre) {
  struct Row {
    double dpi;
    Rational result;
  };
  // The DPI value is divided by 0.0254, rounded to whole pixels per metre and turned back into a
  // reduced fraction, pixels times 127/5000. 72 gives 2834.6, rounded to 2835, and 2835 * 127 /
  // 5000 = 72009/1000. 0.0126 is just under half a pixel per metre and gives 0; 0.0127 is exactly
  // half and rounds up to 1, which is 127/5000.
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
    // 2835 pixels per metre give 72.009 DPI, which must lead back to 2835. Without this a density
    // would drift each time it is read and converted again.
    const Rational first = pngRepresentableDPI(static_cast<double>(pixelsPerMetre) * 0.0254);
    EXPECT_EQ(pngRepresentableDPI(static_cast<double>(first.numerator) / static_cast<double>(first.denominator)), first)
        << pixelsPerMetre;
  }
}

TEST(PngRepresentableDPI, RefusesValuesOutsideSixtyFourBits) {
  const double inf = std::numeric_limits<double>::infinity();
  // 4e15 DPI is about 1.57e17 pixels per metre, and times 127 that is about 2.0e19, above the
  // 64-bit maximum of about 1.84e19. The 3.6e15 below comes to about 1.8e19 and still fits.
  for (const double dpi : {inf, -inf, std::nan(""), -72.0, 1e300, 4e15})
    EXPECT_EQ(failureOf([&] { return pngRepresentableDPI(dpi); }), (Failure{Case::unsupported, "unrepresentable_density"}))
        << dpi;
  // Just inside 64 bits the value is still stated exactly.
  const Rational large = pngRepresentableDPI(3.6e15);
  // Doubles of this size are 0.5 apart, so the tolerance leaves room for rounding in the
  // conversion and in the division here.
  EXPECT_NEAR(static_cast<double>(large.numerator) / static_cast<double>(large.denominator), 3.6e15, 1.0);
}

TEST(PngCRC32, MatchesTheChunkChecksum) {
  EXPECT_EQ(pngCRC32({}), 0u);
  // IEND has no data, so the checksum of its type alone is the one that ends an ordinary PNG file.
  EXPECT_EQ(pngCRC32(text("IEND")), 0xAE426082u);
  // The customary check value for this CRC-32.
  EXPECT_EQ(pngCRC32(text("123456789")), 0xCBF43926u);
}

// ================================================================================
// PNG writer

TEST(PngWithICC, KeepsCriticalChunksAndPhysAndPlacesTheProfileBehindIHDR) {
  const Bytes encoded = plainPng({.pixelsPerMetreX = 2835});
  const std::vector<Chunk> chunks = chunksOf(encoded);
  // The fixed indices into chunks below rely on exactly this order, so a different encoder layout
  // has to stop the test here.
  ASSERT_EQ(types(encoded), (std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}));
  const Bytes& ihdr = chunks[0].bytes;
  const Bytes& phys = chunks[1].bytes;
  const Bytes& iend = chunks[3].bytes;
  // The image data split in two, as encoders do for large images.
  const Bytes& data = chunks[2].data;
  // Readers join the data of consecutive IDAT chunks, so the split point is free. Each half is a
  // new chunk with its own length and CRC.
  const Bytes idat1 = chunk("IDAT", Bytes(data.begin(), data.begin() + static_cast<long>(data.size() / 2)));
  const Bytes idat2 = chunk("IDAT", Bytes(data.begin() + static_cast<long>(data.size() / 2), data.end()));
  const Bytes srgb = chunk("sRGB", {0}), gama = chunk("gAMA", {0, 0, 0xB1, 0x8F});
  const Bytes text1 = chunk("tEXt", join({text("Software"), {0}, text("encoder")}));
  const Bytes time = chunk("tIME", {0x07, 0xE8, 1, 2, 3, 4, 5});
  const Bytes exif = chunk("eXIf", fixtures::exifTiff(6));
  const Bytes itxt = chunk("iTXt", join({text("Comment"), {0, 0, 0, 0, 0}, text("note")}));
  const Bytes ztxt = chunk("zTXt", join({text("Comment"), {0, 0}, zlibCompress(text("note"))}));
  const Bytes oldICC = iccp(text("the encoder's profile"));
  // An upper-case first letter marks a PNG chunk as critical, so this one must be kept although
  // nobody knows its type.
  const Bytes unknownCritical = chunk("ZZZZ", {1, 2, 3});
  // The wrong CRC must come through unchanged, which shows that kept chunks are copied and not
  // written anew.
  const Bytes badCRC = chunk("IDAT", {}, 0x12345678);

  struct Row {
    const char* name;
    std::vector<Bytes> encoded;
    std::vector<Bytes> expected;  // behind the new iCCP
  };
  // Critical chunks and pHYs stay in their order, also behind IEND. Other ancillary chunks go,
  // including an iCCP already present, since the reader refuses a file with two profiles.
  const std::vector<Row> rows = {
      {"usual ancillary chunks", {ihdr, srgb, gama, phys, idat1, idat2, text1, iend}, {phys, idat1, idat2, iend}},
      {"encoder's own iCCP", {ihdr, oldICC, phys, idat1, idat2, iend}, {phys, idat1, idat2, iend}},
      {"metadata chunks", {ihdr, time, exif, idat1, itxt, idat2, ztxt, iend}, {idat1, idat2, iend}},
      {"unknown critical chunk and bad CRC", {ihdr, unknownCritical, idat1, idat2, badCRC, iend},
       {unknownCritical, idat1, idat2, badCRC, iend}},
      {"chunks behind IEND", {ihdr, idat1, idat2, iend, text1, phys, unknownCritical}, {idat1, idat2, iend, phys, unknownCritical}},
  };
  const Bytes icc = patterned(2000);
  // The expected iCCP is taken from the writer's own output, so the rows prove only its place and
  // the chunks around it. Its content is checked after the loop.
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
  // 11 bytes of name, the zero that ends it and method 0 make 13; the stream starts behind them.
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 13), join({text("ICC Profile"), {0, 0}}));
  EXPECT_EQ(Bytes(body.begin() + 13, body.end()), zlibCompress(icc));
  // chunk() computes length and CRC afresh from the body with zlib, so equality confirms both
  // fields.
  EXPECT_EQ(ours, chunk("iCCP", body));
}

TEST(PngWithICC, PaletteImageKeepsItsPalette) {
  const Bytes encoded = plainPng({.colorType = 3, .trns = true});
  const Bytes rebuilt = pngWithICC(encoded, text("icc"), 1 << 20);
  // The profile has to come before PLTE, and its place directly behind IHDR ensures that. PLTE is
  // critical and stays; the tRNS asked for in the options is ancillary and is not among the
  // expected chunks.
  EXPECT_EQ(types(rebuilt), (std::vector<std::string>{"IHDR", "iCCP", "PLTE", "IDAT", "IEND"}));
}

TEST(PngWithICC, ProfileRoundTrips) {
  const Bytes encoded = plainPng({.colorType = 6, .pixelsPerMetreX = 3780});
  // The largest size is the limit itself, which both writer and reader must accept. The output
  // limit below is the int64 maximum, so it plays no part.
  for (const std::size_t size : {std::size_t{1}, std::size_t{557}, std::size_t{65520}, maxICCProfileBytes}) {
    const Bytes icc = patterned(size);
    const Bytes rebuilt = pngWithICC(encoded, icc, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(pngICCProfile(rebuilt), icc) << size;
  }
  // Two profiles would make the result unreadable here, so a second IHDR gets none.
  const std::vector<Chunk> chunks = chunksOf(encoded);
  std::vector<Bytes> doubled;
  for (const Chunk& c : chunks) doubled.push_back(c.bytes);
  // Puts a copy of IHDR directly behind the first one, so the file starts with two of them.
  doubled.insert(doubled.begin() + 1, chunks[0].bytes);
  const Bytes rebuilt = pngWithICC(pngFromChunks(doubled), text("icc"), 1 << 20);
  EXPECT_EQ(types(rebuilt), (std::vector<std::string>{"IHDR", "iCCP", "IHDR", "pHYs", "IDAT", "IEND"}));
  EXPECT_EQ(pngICCProfile(rebuilt), text("icc"));
}

TEST(PngWithICC, RefusesBadEncoderOutput) {
  const Bytes encoded = plainPng();
  const Bytes icc = text("profile");
  // The second chunk claims 50 data bytes but only 20 follow its type. More than 12 bytes are
  // left, so this is an invalid chunk and not a truncated file.
  const Bytes runsPast = join({signature(), chunksOf(encoded)[0].bytes, {0, 0, 0, 50}, text("IDAT"), Bytes(20, 0)});
  struct Row {
    const char* name;
    Bytes encoded;
    Bytes icc;
    std::int64_t maxBytes;
    Failure failure;
  };
  const Failure outputBytes{Case::limit, "output_bytes"};
  // Structural failures have the kind output here, where the reader reports unreadable. A file
  // without an IHDR offers no place for the profile and is expected to fail with output_bytes,
  // like a result over the limit. The negative limit must not turn into a huge one through an
  // unsigned conversion.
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
  // 12 bytes of chunk framing, 13 of name, terminator and method, and the stream. The sum holds
  // only because the writer drops nothing from this plain encoder output.
  EXPECT_EQ(size, encoded.size() + 12 + 13 + zlibCompress(icc).size());
  EXPECT_EQ(pngWithICC(encoded, icc, static_cast<std::int64_t>(size)).size(), size);
  EXPECT_EQ(failureOf([&] { return pngWithICC(encoded, icc, static_cast<std::int64_t>(size) - 1); }),
            (Failure{Case::limit, "output_bytes"}));
}

TEST(PngWithICC, RebuiltFilePassesPngcheckAndKeepsItsDensity) {
  struct Row {
    const char* name;
    fixtures::PngOptions options;
    // The density expected after the rebuild, the same number as pixelsPerMetreX in the options.
    std::uint32_t pixelsPerMetre;
  };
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
        // Adds an ancillary chunk behind IHDR, so the writer has something to remove in every row.
        if (c.type == "IHDR") chunks.push_back(chunk("tEXt", join({text("Title"), {0}, text("x")})));
      }
      return pngFromChunks(chunks);
    }();
    const Bytes icc = patterned(9000);
    const Bytes rebuilt = pngWithICC(withText, icc, 1 << 20);
    const std::string path = temporaryPath("rebuilt.png");
    fixtures::writeFile(path, rebuilt);
    // Needs pngcheck on the search path. Its error output is captured too and shows up in the
    // message when the status is not 0.
    const auto [status, output] = run("pngcheck -q '" + path + "'");
    EXPECT_EQ(status, 0) << row.name << ": " << output;
    // The check above is an EXPECT, so the file is removed even when pngcheck rejects it.
    std::remove(path.c_str());

    // The platform decoder opens the same bytes, to show that the density survives for an ordinary
    // reader as well.
    auto source = platform::ImageSource::openBytes(rebuilt);
    ASSERT_NE(source->properties(), nullptr) << row.name;
    const Json& properties = *source->properties();
    // Both sides pass through pngRepresentableDPI, so a small rounding difference in the reported
    // DPI does not matter as long as it means the same whole pixels per metre.
    const Rational expected = pngRepresentableDPI(row.pixelsPerMetre * 0.0254);
    for (const char* key : {platform::property::dpiWidth, platform::property::dpiHeight}) {
      // A missing key becomes a null pointer, and the assertion below then stops the test before
      // the value is used.
      const std::optional<double> dpi = finitePositiveDouble(properties.contains(key) ? &properties[key] : nullptr);
      ASSERT_TRUE(dpi.has_value()) << row.name;
      EXPECT_EQ(pngRepresentableDPI(*dpi), expected) << row.name;
    }
  }
}

}  // namespace
