// The HEIC module as the image source loads it: generated fixtures (heic_fixtures.h)
// checked header by header and pixel by pixel, damaged and hostile input, and the real
// camera files of ../shared/samples when that folder is present.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "heic_fixtures.h"
#include "platform/image/heif/heif_boxes.h"
#include "platform/image/heif/heif_module.h"
#include "platform/image/orientation.h"
#include "platform/module.h"
#include "hevc_units.h"
#include "iso_box_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace heic_fixtures;
using Bytes = std::vector<std::uint8_t>;

using platform::Auxiliary;

// The auxiliary data a header reports besides alpha, by name, so a failure reads well.
std::string auxiliaryNames(platform::AuxiliarySet set) {
  std::string names;
  const std::pair<Auxiliary, const char*> kinds[] = {{Auxiliary::hdrGainMap, "hdrGainMap"},
                                                     {Auxiliary::isoGainMap, "isoGainMap"},
                                                     {Auxiliary::depth, "depth"},
                                                     {Auxiliary::disparity, "disparity"},
                                                     {Auxiliary::portraitMatte, "portraitMatte"}};
  for (const auto& [kind, name] : kinds)
    if (set.has(kind)) names += std::string(names.empty() ? "" : " ") + name;
  return names;
}

std::string auxiliaryNames(bool hdrGainMap, bool isoGainMap, bool depth, bool disparity, bool portraitMatte) {
  platform::AuxiliarySet set;
  if (hdrGainMap) set.add(Auxiliary::hdrGainMap);
  if (isoGainMap) set.add(Auxiliary::isoGainMap);
  if (depth) set.add(Auxiliary::depth);
  if (disparity) set.add(Auxiliary::disparity);
  if (portraitMatte) set.add(Auxiliary::portraitMatte);
  return auxiliaryNames(set);
}

// What both the generated fixtures and the camera samples state about a header.
struct HeaderFacts {
  int imageCount;
  std::string auxiliary;  // as auxiliaryNames gives it
  bool alpha;
  std::int64_t width, height;
  int orientation;
  double dpiWidth, dpiHeight;
};

void expectHeader(const KorvaneHeifHeader& h, const HeaderFacts& expected) {
  EXPECT_EQ(h.imageCount, expected.imageCount);
  EXPECT_EQ(auxiliaryNames(platform::AuxiliarySet(h.auxiliary)), expected.auxiliary);
  EXPECT_EQ(h.hasAlpha, expected.alpha);
  EXPECT_EQ(h.width, expected.width);
  EXPECT_EQ(h.height, expected.height);
  EXPECT_EQ(h.orientation, expected.orientation);
  EXPECT_DOUBLE_EQ(h.dpiWidth, expected.dpiWidth);
  EXPECT_DOUBLE_EQ(h.dpiHeight, expected.dpiHeight);
}

const KorvaneHeifTable* heif() {
  static const KorvaneHeifTable* table =
      platform::loadModuleTable<KorvaneHeifTable>(KORVANE_HEIF_MODULE_FILE, KORVANE_HEIF_TABLE_VERSION);
  return table;
}

// The fixtures: made by the CTest setup into KORVANE_HEIC_FIXTURES, or, when the test
// runs on its own, once per process into a temporary directory.
const fs::path& fixtureDirectory() {
  static const fs::path directory = [] {
    if (const char* prepared = std::getenv("KORVANE_HEIC_FIXTURES"); prepared && fs::is_directory(prepared)) {
      return fs::path(prepared);
    }
    char pattern[] = "/tmp/heic-fixtures-XXXXXX";
    const fs::path made = mkdtemp(pattern);
    const std::string command = std::string(KORVANE_HEIC_FIXTURE_GENERATOR) + " " + made.string();
    if (std::system(command.c_str()) != 0) return fs::path();
    return made;
  }();
  return directory;
}

// A file name as a test name: each character but letters and digits made '_'.
std::string testName(std::string_view file) {
  std::string name(file);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Bytes in memory behind the module's reader, with every read recorded.
struct MemoryFile {
  explicit MemoryFile(Bytes data) : bytes(std::move(data)) {}

  KorvaneByteReader reader() {
    return {this, bytes.size(), [](void* context, std::uint64_t offset, void* out, size_t length) {
              auto* file = static_cast<MemoryFile*>(context);
              if (file->failReads || offset > file->bytes.size() || length > file->bytes.size() - offset) return 1;
              std::copy_n(file->bytes.begin() + std::ptrdiff_t(offset), length, static_cast<std::uint8_t*>(out));
              file->reads.push_back({offset, length});
              return 0;
            }};
  }

  Bytes bytes;
  bool failReads = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
};

// Whatever reaches file descriptors 1 and 2 while alive; the module must write nothing.
class OutputCapture {
 public:
  OutputCapture() {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_[0] = dup(1);
    saved_[1] = dup(2);
    dup2(fileno(file_), 1);
    dup2(fileno(file_), 2);
  }
  ~OutputCapture() { finish(); }
  std::string finish() {
    if (!file_) return text_;
    std::fflush(nullptr);
    dup2(saved_[0], 1);
    dup2(saved_[1], 2);
    close(saved_[0]);
    close(saved_[1]);
    std::rewind(file_);
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text_.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
    return text_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_[2] = {-1, -1};
  std::string text_;
};

struct HeaderResult {
  int status;
  KorvaneHeifHeader header;
};

HeaderResult readHeader(MemoryFile& file) {
  HeaderResult result{};
  KorvaneByteReader reader = file.reader();
  OutputCapture capture;
  result.status = heif()->readHeader(&reader, &result.header);
  EXPECT_EQ(capture.finish(), "") << "readHeader wrote output";
  return result;
}

// Decoded pixels, released when done.
struct Decoded {
  int status = -1;
  KorvaneHeifPixels pixels{};
  Decoded(MemoryFile& file, std::int64_t maxPixels, bool upright = false, int threads = 0) {
    KorvaneByteReader reader = file.reader();
    pixels.upright = upright ? 1 : 0;
    pixels.threads = threads;
    OutputCapture capture;
    status = heif()->decodePrimary(&reader, maxPixels, &pixels);
    EXPECT_EQ(capture.finish(), "") << "decodePrimary wrote output";
  }
  ~Decoded() {
    if (status == KORVANE_HEIF_OK) heif()->releasePixels(&pixels);
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  std::uint8_t at(std::int64_t x, std::int64_t y, int c) const {
    return pixels.samples[(y * pixels.width + x) * pixels.components + c];
  }
};

// Checks that `turned` holds the pixels of `stored` moved by the orientation it reports,
// the one the header states, each to its upright place.
void expectStoredFrameTurned(const KorvaneHeifPixels& stored, const KorvaneHeifPixels& turned, int orientation) {
  ASSERT_EQ(stored.appliedOrientation, 1);
  ASSERT_TRUE(turned.appliedOrientation == 1 || turned.appliedOrientation == orientation)
      << "turned by " << turned.appliedOrientation << ", the header states " << orientation;
  const bool swapped = turned.appliedOrientation >= 5;
  ASSERT_EQ(turned.width, swapped ? stored.height : stored.width);
  ASSERT_EQ(turned.height, swapped ? stored.width : stored.height);
  ASSERT_EQ(turned.components, stored.components);
  const auto W = std::size_t(stored.width), H = std::size_t(stored.height), bytes = std::size_t(stored.components);
  std::size_t misplaced = 0;
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      const auto [column, line] = platform::uprightPosition(turned.appliedOrientation, x, y, W, H);
      misplaced += std::memcmp(stored.samples + (y * W + x) * bytes,
                               turned.samples + (line * std::size_t(turned.width) + column) * bytes, bytes) != 0;
    }
  }
  EXPECT_EQ(misplaced, 0u) << "pixels not where orientation " << turned.appliedOrientation << " puts them";
}

// The records of the file's top-level meta box, when it has one that parses.
std::optional<platform::heif::MetaRecords> topLevelMeta(const Bytes& file) {
  using namespace platform::heif;
  std::uint64_t offset = 0;
  while (file.size() - offset >= 8) {
    auto box = readBoxHeader(ByteSpan(file).subspan(offset, std::min<std::size_t>(16, file.size() - offset)), offset,
                             file.size());
    if (!box) break;
    if (box->type == fourcc("meta"))
      return parseMeta(ByteSpan(file).subspan(offset + box->headerSize, box->size - box->headerSize));
    offset += box->size;
  }
  return std::nullopt;
}

// File ranges of the coded image items (hvc1 and av01), which a header read must not touch.
std::vector<std::pair<std::uint64_t, std::uint64_t>> codedRanges(const Bytes& file) {
  using namespace platform::heif;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  const auto meta = topLevelMeta(file);
  if (!meta) return ranges;
  for (const auto& item : meta->items) {
    const ItemLocation* location = meta->location(item.id);
    if ((item.type != fourcc("hvc1") && item.type != fourcc("av01")) || !location) continue;
    if (location->constructionMethod != 0) continue;
    for (const auto& extent : location->extents) {
      ranges.push_back({location->baseOffset + extent.offset, extent.length});
    }
  }
  return ranges;
}

bool overlaps(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& reads,
              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  for (const auto& [readOffset, readLength] : reads) {
    for (const auto& [offset, length] : ranges) {
      if (readOffset < offset + length && offset < readOffset + readLength) return true;
    }
  }
  return false;
}

}  // namespace

// Test names and messages show the file, not the bytes of the row.
namespace heic_fixtures {
void PrintTo(const Expectation& expectation, std::ostream* out) { *out << expectation.file; }
}  // namespace heic_fixtures

namespace {

class HeifModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(heif(), nullptr) << KORVANE_HEIF_MODULE_FILE " not found beside the test";
    ASSERT_EQ(heif()->version, KORVANE_HEIF_TABLE_VERSION);
    ASSERT_FALSE(fixtureDirectory().empty()) << "make_heic_fixtures failed";
  }
  static MemoryFile fixture(std::string_view name) {
    return MemoryFile(readFile(fixtureDirectory() / std::string(name)));
  }
};

TEST_F(HeifModule, HasAnHevcDecoder) { EXPECT_NE(heif()->canDecode(), 0); }

class FixtureTest : public HeifModule, public ::testing::WithParamInterface<Expectation> {
 protected:
  void SetUp() override {
    HeifModule::SetUp();
    if (!fs::exists(fixtureDirectory() / std::string(GetParam().file))) {
      GTEST_SKIP() << GetParam().file << " is not made here (no encoder for it)";
    }
  }
};

TEST_P(FixtureTest, HeaderReportsTheFileFromItsBoxesOnly) {
  const Expectation& expected = GetParam();
  MemoryFile file = fixture(expected.file);
  const HeaderResult result = readHeader(file);
  ASSERT_EQ(result.status, int(expected.status));
  if (expected.status != Status::ok) return;
  const KorvaneHeifHeader& h = result.header;
  expectHeader(h, {expected.imageCount,
                   auxiliaryNames(expected.hdrGainMap, expected.isoGainMap, expected.depth, expected.disparity,
                                  expected.portraitMatte),
                   expected.alpha, expected.width, expected.height, expected.orientation, expected.dpiWidth,
                   expected.dpiHeight});
  EXPECT_EQ(h.bitsPerComponent, expected.bits);
  EXPECT_EQ(h.monochrome, expected.monochrome);
  EXPECT_FALSE(overlaps(file.reads, codedRanges(file.bytes))) << "the header read touched coded image data";
}

TEST_P(FixtureTest, DecodesTheStoredFrameAsEncoded) {
  const Expectation& expected = GetParam();
  MemoryFile file = fixture(expected.file);
  const Decoded decoded(file, 1'000'000);
  if (expected.status != Status::ok) {
    // Refused for the same reason as the header.
    EXPECT_EQ(decoded.status, int(expected.status));
    return;
  }
  ASSERT_EQ(decoded.status, int(expected.decoded));
  if (expected.decoded != Status::ok) return;
  const KorvaneHeifPixels& p = decoded.pixels;
  ASSERT_EQ(p.width, expected.width);
  ASSERT_EQ(p.height, expected.height);
  // An image with alpha keeps it, straight, for the caller to lay over white.
  ASSERT_EQ(p.components, expected.pixels == Pixels::gray ? 1 : expected.alpha ? 4 : 3);
  EXPECT_EQ(p.premultipliedAlpha, 0);
  int mismatches = 0;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      for (int c = 0; c < p.components; ++c) {
        int want = 0;
        switch (expected.pixels) {
          case Pixels::first: want = c == 3 ? alphaPattern(x) : firstPattern(x, y, c); break;
          case Pixels::gray: want = grayPattern(x, y); break;
          case Pixels::deep: want = deepPattern(x, y, c) >> 2; break;
          case Pixels::grid: want = gridPattern(x, y, c); break;
          case Pixels::none: break;
        }
        if (std::abs(decoded.at(x, y, c) - want) > expected.tolerance && ++mismatches <= 3) {
          ADD_FAILURE() << "sample (" << x << ", " << y << ", " << c << ") is " << int(decoded.at(x, y, c))
                        << ", encoded " << want;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Asked for upright samples, the module gives the stored frame turned by the header's
// orientation (or the stored frame itself, saying so), on either decode path.
TEST_P(FixtureTest, UprightSamplesAreTheStoredFrameTurned) {
  const Expectation& expected = GetParam();
  if (expected.status != Status::ok || expected.decoded != Status::ok) return;
  MemoryFile file = fixture(expected.file);
  const Decoded stored(file, 1'000'000);
  ASSERT_EQ(stored.status, KORVANE_HEIF_OK);
  for (int threads : {1, 3}) {
    const Decoded turned(file, 1'000'000, /*upright=*/true, threads);
    ASSERT_EQ(turned.status, KORVANE_HEIF_OK);
    expectStoredFrameTurned(stored.pixels, turned.pixels, expected.orientation);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, ::testing::ValuesIn(expectations),
                         [](const ::testing::TestParamInfo<Expectation>& info) { return testName(info.param.file); });

TEST_F(HeifModule, RefusesToDecodeMorePixelsThanAllowed) {
  struct Case {
    const char* file;
    std::int64_t maxPixels;
    int status;
  } cases[] = {
      {"orientation_6.heic", width * height, KORVANE_HEIF_OK},
      {"orientation_6.heic", width * height - 1, KORVANE_HEIF_TOO_LARGE},
      {"orientation_6.heic", 0, KORVANE_HEIF_TOO_LARGE},
      {"orientation_6.heic", -1, KORVANE_HEIF_TOO_LARGE},
      {"grid.heic", gridCropWidth * gridCropHeight, KORVANE_HEIF_OK},
      {"grid.heic", gridCropWidth * gridCropHeight - 1, KORVANE_HEIF_TOO_LARGE},
      {"truncated_data.heic", 0, KORVANE_HEIF_BROKEN},
      {"avif.avif", 0, KORVANE_HEIF_NOT_HEIF},
  };
  for (const Case& c : cases) {
    if (!fs::exists(fixtureDirectory() / c.file)) continue;
    MemoryFile file = fixture(c.file);
    const Decoded decoded(file, c.maxPixels);
    EXPECT_EQ(decoded.status, c.status) << c.file << " with " << c.maxPixels;
    if (decoded.status == KORVANE_HEIF_TOO_LARGE) {
      EXPECT_EQ(decoded.pixels.samples, nullptr);
    }
  }
}

TEST_F(HeifModule, ReportsTheColourTheFileDeclares) {
  MemoryFile withNclx = fixture("plain.heic");
  const Decoded nclx(withNclx, 1'000'000);
  ASSERT_EQ(nclx.status, KORVANE_HEIF_OK);
  EXPECT_EQ(nclx.pixels.icc, nullptr);
  EXPECT_EQ(nclx.pixels.iccSize, 0u);
  EXPECT_EQ(nclx.pixels.hasNclx, 1);
  EXPECT_EQ(nclx.pixels.nclxPrimaries, nclxPrimaries);
  EXPECT_EQ(nclx.pixels.nclxTransfer, nclxTransfer);
  EXPECT_EQ(nclx.pixels.nclxMatrix, nclxMatrix);
  EXPECT_EQ(nclx.pixels.nclxFullRange, nclxFullRange);

  MemoryFile withIcc = fixture("icc.heic");
  const Decoded icc(withIcc, 1'000'000);
  ASSERT_EQ(icc.status, KORVANE_HEIF_OK);
  ASSERT_NE(icc.pixels.icc, nullptr);
  EXPECT_EQ(Bytes(icc.pixels.icc, icc.pixels.icc + icc.pixels.iccSize), iccProfile());
}

TEST_F(HeifModule, ReleaseClearsThePixels) {
  MemoryFile file = fixture("alpha.heic");
  KorvaneByteReader reader = file.reader();
  KorvaneHeifPixels pixels{};
  ASSERT_EQ(heif()->decodePrimary(&reader, 1'000'000, &pixels), KORVANE_HEIF_OK);
  ASSERT_NE(pixels.internal, nullptr);
  heif()->releasePixels(&pixels);
  EXPECT_EQ(pixels.samples, nullptr);
  EXPECT_EQ(pixels.internal, nullptr);
  heif()->releasePixels(&pixels);  // a second release is harmless
}

// Decoding again and again must leave the heap as it found it. The damaged colour box
// names colour primaries 13 (reserved): libheif 1.15 refuses it but still hands out a
// profile, which once leaked. Sanitizer builds catch a leak at exit; this catches it here.
TEST_F(HeifModule, RepeatedDecodesLeaveNoMemoryBehind) {
  Bytes reservedPrimaries = fixture("plain.heic").bytes;
  const char colour[] = "colrnclx";
  const auto box = std::search(reservedPrimaries.begin(), reservedPrimaries.end(), colour, colour + 8);
  ASSERT_NE(box, reservedPrimaries.end());
  box[8] = 0, box[9] = 13;
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"plain.heic", fixture("plain.heic").bytes},
      {"icc.heic", fixture("icc.heic").bytes},
      {"grid.heic", fixture("grid.heic").bytes},
      {"aux_depth.heic", fixture("aux_depth.heic").bytes},
      {"an nclx box with reserved primaries", reservedPrimaries},
  };
  const auto inUse = [] { return static_cast<std::int64_t>(mallinfo2().uordblks); };
  for (const Case& c : cases) {
    const auto decodeTimes = [&](int times) {
      for (int i = 0; i < times; ++i) {
        MemoryFile file(c.bytes);
        const Decoded decoded(file, 1'000'000);
        ASSERT_EQ(decoded.status, KORVANE_HEIF_OK) << c.what;
      }
    };
    decodeTimes(10);  // caches and lazily made tables settle first
    const std::int64_t before = inUse();
    decodeTimes(200);
    // malloc's per-thread cache holds freed chunks that still count as in use, a few KiB
    // that vary from run to run; a leak of even 100 bytes a decode is far above that.
    EXPECT_LT(inUse() - before, 16 * 1024) << c.what << ": the heap grew over 200 decodes";
  }
  // A profile libheif refuses is not reported; the pixels are decoded all the same.
  MemoryFile file(reservedPrimaries);
  const Decoded decoded(file, 1'000'000);
  ASSERT_EQ(decoded.status, KORVANE_HEIF_OK);
  EXPECT_EQ(decoded.pixels.hasNclx, 0);
  EXPECT_EQ(decoded.at(5, 7, 1), firstPattern(5, 7, 1));
}

// libde265 reports some damaged parameter sets with "SPS error" on standard error, and
// a slice naming a parameter set it lacks with "ERR:" on standard output, where the
// helper's reply goes. Each bit of the decoder configuration's parameter sets flipped in
// turn must decode or be refused without a word.
TEST_F(HeifModule, DecodesDamagedParameterSetsQuietly) {
  const Bytes whole = fixture("plain.heic").bytes;
  const char type[] = "hvcC";
  const auto box = std::search(whole.begin(), whole.end(), type, type + 4);
  ASSERT_NE(box, whole.end());
  const std::size_t end = std::size_t(box - whole.begin()) - 4 + base::bigEndian32(&box[-4]);
  // 22 bytes of configuration and the array count come before the parameter sets.
  const std::size_t start = std::size_t(box - whole.begin()) + 4 + 23;
  ASSERT_LT(start, end);
  for (std::size_t bit = start * 8; bit < end * 8; ++bit) {
    Bytes damaged = whole;
    damaged[bit / 8] ^= std::uint8_t(0x80 >> (bit % 8));
    SCOPED_TRACE("bit " + std::to_string(bit % 8) + " of byte " + std::to_string(bit / 8));
    MemoryFile file(damaged);
    const Decoded decoded(file, 1'000'000);
    EXPECT_TRUE(decoded.status == KORVANE_HEIF_OK || decoded.status == KORVANE_HEIF_BROKEN ||
                decoded.status == KORVANE_HEIF_DAMAGED)
        << decoded.status;
  }
}

// A HEIC made byte by byte: one 'hvc1' item, 64x48 by its 'ispe', whose decoder
// configuration and data hold the given NAL units and no coded picture.
Bytes handMadeHeic(const std::vector<Bytes>& configNals, const std::vector<Bytes>& dataNals) {
  using iso_box_writer::box;
  using iso_box_writer::fullBox;
  using iso_box_writer::join;
  const Bytes config = test_hevc::hevcConfig(configNals), data = test_hevc::itemNals(dataNals);
  const Bytes fileType = box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
  const auto meta = [&](std::uint32_t dataOffset) {
    Bytes location = {0x44, 0x00, 0, 1, 0, 1, 0, 0, 0, 1};  // 4-byte offsets and lengths, item 1, one extent
    iso_box_writer::put(location, dataOffset, 4);
    iso_box_writer::put(location, data.size(), 4);
    Bytes handler(4, 0);
    handler.insert(handler.end(), {'p', 'i', 'c', 't'});
    handler.insert(handler.end(), 13, 0);
    return fullBox("meta", 0,
                   join({fullBox("hdlr", 0, handler), fullBox("pitm", 0, {0, 1}), iso_box_writer::itemInfo({{1, "hvc1"}}),
                         fullBox("iloc", 0, location),
                         iso_box_writer::itemProperties({box("hvcC", config), fullBox("ispe", 0, {0, 0, 0, 64, 0, 0, 0, 48})},
                                                        {{1, {0x81, 2}}}, 1)}));  // hvcC essential
  };
  const std::uint32_t dataOffset = std::uint32_t(fileType.size() + meta(0).size() + 8);
  return join({fileType, meta(dataOffset), box("mdat", data)});
}

// libde265 allocates and decodes the picture a sequence parameter set names, whatever
// 'ispe' says: 16384x16384 took 1.7 GB and 45 s for a 6 KB file. The decode is weighed
// by that picture, wherever libheif hands the set over from.
TEST_F(HeifModule, WeighsTheDecodeByThePictureTheParameterSetsName) {
  using test_hevc::sequenceParameterSet;
  const Bytes small = sequenceParameterSet(64, 48), large = sequenceParameterSet(16384, 16384);
  struct Case {
    const char* what;
    Bytes file;
    int status;
  } cases[] = {
      // Parsed and weighed, then refused as damaged: libde265 finds no picture data.
      {"as large as its 'ispe'", handMadeHeic({small}, {}), KORVANE_HEIF_DAMAGED},
      {"larger in the configuration", handMadeHeic({large}, {}), KORVANE_HEIF_TOO_LARGE},
      {"larger in the item data", handMadeHeic({small}, {large}), KORVANE_HEIF_TOO_LARGE},
  };
  for (Case& c : cases) {
    MemoryFile file(c.file);
    EXPECT_EQ(readHeader(file).status, KORVANE_HEIF_OK) << c.what;
    EXPECT_EQ(Decoded(file, 1'000'000).status, c.status) << c.what;
  }
}

// libheif allocates the canvas a grid's data declares, whatever the grid's 'ispe' says:
// an 11 KB file of six 64x64 tiles whose grid named a far larger canvas took 2.4 GB and
// 12 s before it failed. The decode is weighed by that canvas too.
TEST_F(HeifModule, WeighsAGridByTheCanvasItsDataDeclares) {
  const Bytes tiled = fixture("tiled.heic").bytes;
  const auto meta = topLevelMeta(tiled);
  ASSERT_TRUE(meta && meta->primary);
  const platform::heif::ItemLocation* location = meta->location(*meta->primary);
  ASSERT_TRUE(location && !location->extents.empty());
  const std::size_t grid = std::size_t(location->baseOffset + location->extents.front().offset);
  ASSERT_EQ(tiled[grid + 1] & 1, 0) << "16-bit canvas fields expected";
  Bytes huge = tiled;
  for (std::size_t i = grid + 4; i < grid + 8; ++i) huge[i] = 0xFF;  // 65535 x 65535
  MemoryFile file(huge);
  const HeaderResult header = readHeader(file);
  ASSERT_EQ(header.status, KORVANE_HEIF_OK);
  EXPECT_EQ(header.header.width * header.header.height, 180 * 120) << "'ispe' still says the small picture";
  EXPECT_EQ(Decoded(file, 1'000'000).status, KORVANE_HEIF_TOO_LARGE);
}

// Every prefix of a file is refused (the coded data it names is cut off), quietly.
TEST_F(HeifModule, RefusesEveryTruncation) {
  const Bytes whole = fixture("grid.heic").bytes;
  for (std::size_t length = 0; length < whole.size(); length += length < 1024 ? 7 : 97) {
    MemoryFile file(Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
    const HeaderResult result = readHeader(file);
    EXPECT_NE(result.status, KORVANE_HEIF_OK) << "prefix of " << length << " bytes";
  }
}

// Each byte of the boxes (everything before 'mdat') replaced in turn: no crash, no output.
TEST_F(HeifModule, SurvivesDamageToEveryBoxByte) {
  for (const char* name : {"grid.heic", "exif_inch.heic", "aux_depth.heic"}) {
    const Bytes whole = fixture(name).bytes;
    for (std::size_t at = 0; at < whole.size(); ++at) {
      if (at + 8 <= whole.size() && std::equal(whole.begin() + std::ptrdiff_t(at) + 4,
                                                whole.begin() + std::ptrdiff_t(at) + 8, "mdat")) {
        // Skip the coded data; boxes after it are damaged too.
        const std::size_t size = base::bigEndian32(&whole[at]);
        at += std::max<std::size_t>(size, 8) - 1;
        continue;
      }
      for (std::uint8_t value : {std::uint8_t(0x00), std::uint8_t(0xFF), std::uint8_t(whole[at] ^ 0x80)}) {
        Bytes damaged = whole;
        damaged[at] = value;
        MemoryFile file(damaged);
        const HeaderResult result = readHeader(file);
        ASSERT_GE(result.status, KORVANE_HEIF_OK) << name << " byte " << at;
        ASSERT_LE(result.status, KORVANE_HEIF_BROKEN) << name << " byte " << at;
      }
    }
  }
}

TEST_F(HeifModule, TellsFilesThatAreNotHeicFromBrokenOnes) {
  auto fileType = [](std::vector<std::string> brands) {
    Bytes out = {0, 0, 0, std::uint8_t(8 + 4 * brands.size() + 4), 'f', 't', 'y', 'p'};
    for (std::size_t i = 0; i < brands.size(); ++i) {
      out.insert(out.end(), brands[i].begin(), brands[i].end());
      if (i == 0) out.insert(out.end(), {0, 0, 0, 0});
    }
    return out;
  };
  const Bytes heic = fixture("plain.heic").bytes;
  struct Case {
    const char* what;
    Bytes bytes;
    int status;
  } cases[] = {
      {"empty", {}, KORVANE_HEIF_NOT_HEIF},
      {"a PNG signature", fixture("not_heif.png").bytes, KORVANE_HEIF_NOT_HEIF},
      {"an MP4 file type", fileType({"isom", "isom", "mp41"}), KORVANE_HEIF_NOT_HEIF},
      {"AVIF brands only", fileType({"avif", "mif1", "miaf"}), KORVANE_HEIF_NOT_HEIF},
      {"a HEIC file type and nothing else", fileType({"heic", "mif1", "heic"}), KORVANE_HEIF_BROKEN},
      {"a HEIC cut inside its file type", Bytes(heic.begin(), heic.begin() + 20), KORVANE_HEIF_BROKEN},
      {"a HEIC cut after its file type", Bytes(heic.begin(), heic.begin() + heic[3]), KORVANE_HEIF_BROKEN},
  };
  for (Case& c : cases) {
    MemoryFile file(c.bytes);
    EXPECT_EQ(readHeader(file).status, c.status) << c.what;
  }
}

TEST_F(HeifModule, AFailingReaderIsABrokenFile) {
  MemoryFile file = fixture("plain.heic");
  file.failReads = true;
  EXPECT_EQ(readHeader(file).status, KORVANE_HEIF_BROKEN);
  EXPECT_EQ(Decoded(file, 1'000'000).status, KORVANE_HEIF_BROKEN);
}

// The image source probes files on parallel workers, each with its own reader.
TEST_F(HeifModule, ReadsHeadersOnParallelThreads) {
  const char* names[] = {"grid.heic", "aux_hdr_gain_map.heic", "orientation_7.heic", "gray.heic"};
  std::vector<std::thread> threads;
  int results[4][2] = {};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        MemoryFile file = fixture(names[t]);
        KorvaneByteReader reader = file.reader();
        KorvaneHeifHeader header{};
        results[t][0] += heif()->readHeader(&reader, &header) == KORVANE_HEIF_OK;
        results[t][1] = header.orientation;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(results[t][0], 20) << names[t];
  EXPECT_EQ(results[0][1], 8);
  EXPECT_EQ(results[2][1], 7);
}

// ---- real camera and reference files; skipped where ../shared/samples is absent

const fs::path samples = KORVANE_SAMPLES_DIRECTORY;

struct SampleExpectation {
  const char* file;
  int status;
  int imageCount;
  bool hdrGainMap, isoGainMap, depth, disparity, alpha;
  std::int64_t width, height;
  int orientation;
  double dpi;
  std::size_t iccSize;  // of the decoded image; 0 when none
};

void PrintTo(const SampleExpectation& expectation, std::ostream* out) { *out << expectation.file; }

class SampleTest : public HeifModule, public ::testing::WithParamInterface<SampleExpectation> {
 protected:
  void SetUp() override {
    if (!fs::exists(samples / GetParam().file)) GTEST_SKIP() << "no " << (samples / GetParam().file);
    ASSERT_NE(heif(), nullptr);
  }
};

TEST_P(SampleTest, HeaderMatchesTheFileStructure) {
  const SampleExpectation& expected = GetParam();
  MemoryFile file(readFile(samples / expected.file));
  const HeaderResult result = readHeader(file);
  ASSERT_EQ(result.status, expected.status);
  if (expected.status != KORVANE_HEIF_OK) return;
  expectHeader(result.header,
               {expected.imageCount,
                auxiliaryNames(expected.hdrGainMap, expected.isoGainMap, expected.depth, expected.disparity, false),
                expected.alpha, expected.width, expected.height, expected.orientation, expected.dpi, expected.dpi});
  EXPECT_FALSE(overlaps(file.reads, codedRanges(file.bytes))) << "the header read touched coded image data";
}

TEST_P(SampleTest, DecodesTheStoredFrameWithTheHandlesProfile) {
  const SampleExpectation& expected = GetParam();
  if (expected.status != KORVANE_HEIF_OK) return;
  MemoryFile file(readFile(samples / expected.file));
  const Decoded decoded(file, 100'000'000);
  ASSERT_EQ(decoded.status, KORVANE_HEIF_OK);
  EXPECT_EQ(decoded.pixels.width, expected.width);
  EXPECT_EQ(decoded.pixels.height, expected.height);
  EXPECT_EQ(decoded.pixels.iccSize, expected.iccSize);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SampleTest,
    ::testing::Values(
        // Grid of tiles, irot 270 (EXIF 6 agrees), ICC on the tiles only.
        SampleExpectation{"ph_arrow.heic", KORVANE_HEIF_OK, 1, false, false, false, false, false, 4032, 3024, 6, 72, 548},
        // 'clap' crops the coded 64x100 to 29x100.
        SampleExpectation{"ph_RGB_8__29x100.heif", KORVANE_HEIF_OK, 1, false, false, false, false, false, 29, 100, 1, 0, 0},
        // The tiles of the grid are not hidden: still one image.
        SampleExpectation{"nokia_grid_960x640.heic", KORVANE_HEIF_OK, 1, false, false, false, false, false, 960, 640, 1, 0, 0},
        // Apple gain map and a depth image whose representation is disparity.
        SampleExpectation{"ph_pug.heic", KORVANE_HEIF_OK, 1, true, false, true, true, false, 4032, 3024, 1, 72, 536},
        // Samsung's gain map auxiliary image, and the ISO one as a 'tmap' item.
        SampleExpectation{"ph_aux_YCbCr.heic", KORVANE_HEIF_OK, 1, true, true, false, false, false, 4000, 1848, 1, 72, 632},
        SampleExpectation{"libheif_colors-with-alpha.heic", KORVANE_HEIF_OK, 1, false, false, false, false, true, 64, 64, 1, 0, 0},
        SampleExpectation{"pixel6pro_ultrahdr_01.jpg", KORVANE_HEIF_NOT_HEIF},
        SampleExpectation{"uhdr_apple_gainmap_new.jpg", KORVANE_HEIF_NOT_HEIF}),
    [](const ::testing::TestParamInfo<SampleExpectation>& info) { return testName(info.param.file); });

// The stored frame of a real grid with irot must be what libheif decodes when told to
// ignore the transforms (no 'clap' here, so the two agree pixel for pixel).
TEST_F(HeifModule, StoredFrameOfARotatedGridIsTheUntransformedDecode) {
  const fs::path path = samples / "ph_arrow.heic";
  if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
  MemoryFile file(readFile(path));
  const Decoded decoded(file, 100'000'000);
  ASSERT_EQ(decoded.status, KORVANE_HEIF_OK);

  heif_context* context = heif_context_alloc();
  ASSERT_EQ(heif_context_read_from_memory_without_copy(context, file.bytes.data(), file.bytes.size(), nullptr).code,
            heif_error_Ok);
  heif_image_handle* handle = nullptr;
  ASSERT_EQ(heif_context_get_primary_image_handle(context, &handle).code, heif_error_Ok);
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->ignore_transformations = 1;
  heif_image* image = nullptr;
  ASSERT_EQ(heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options).code,
            heif_error_Ok);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  ASSERT_EQ(heif_image_get_width(image, heif_channel_interleaved), decoded.pixels.width);
  ASSERT_EQ(heif_image_get_height(image, heif_channel_interleaved), decoded.pixels.height);
  std::int64_t differing = 0;
  for (std::int64_t y = 0; y < decoded.pixels.height; ++y) {
    differing += std::memcmp(plane + y * stride, decoded.pixels.samples + y * decoded.pixels.width * 3,
                             std::size_t(decoded.pixels.width) * 3) != 0;
  }
  EXPECT_EQ(differing, 0) << "rows differ";
  heif_image_release(image);
  heif_decoding_options_free(options);
  heif_image_handle_release(handle);
  heif_context_free(context);
}

// ---- the module's own decode against libheif's RGB

// libheif's own RGB of the primary image, rows packed: in its stored frame (transforms
// ignored), or as it shows it (crop and turn applied); empty when libheif cannot give it.
Bytes libheifRgb(const Bytes& file, bool shown = false) {
  Bytes rgb;
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->ignore_transformations = shown ? 0 : 1;
  heif_image* image = nullptr;
  if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
      heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options).code ==
          heif_error_Ok) {
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image, heif_channel_interleaved);
    const int height = heif_image_get_height(image, heif_channel_interleaved);
    for (int y = 0; y < height; ++y) rgb.insert(rgb.end(), plane + std::ptrdiff_t(y) * stride, plane + std::ptrdiff_t(y) * stride + 3 * width);
  }
  if (image) heif_image_release(image);
  heif_decoding_options_free(options);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(context);
  return rgb;
}

// The module's RGB samples with `threads` threads, or its status when it refuses.
struct ModuleRgb {
  int status = -1;
  Bytes rgb;
};
ModuleRgb moduleRgb(const Bytes& bytes, int threads) {
  MemoryFile file(bytes);
  KorvaneByteReader reader = file.reader();
  KorvaneHeifPixels pixels{};
  pixels.threads = threads;
  ModuleRgb result;
  OutputCapture capture;
  result.status = heif()->decodePrimary(&reader, 100'000'000, &pixels);
  EXPECT_EQ(capture.finish(), "") << "decodePrimary wrote output";
  if (result.status != KORVANE_HEIF_OK) return result;
  EXPECT_EQ(pixels.components, 3);
  result.rgb.assign(pixels.samples, pixels.samples + pixels.width * pixels.height * pixels.components);
  heif()->releasePixels(&pixels);
  return result;
}

// Where an RGB file for the table comes from: a fixture, a camera sample, or one of
// the 12 MP phone grids that `make_heic_fixtures --photo-grid` makes (the CTest set-up
// puts them beside the fixtures).
struct RgbCase {
  const char* where;  // "fixture", "sample"
  const char* file;
};
void PrintTo(const RgbCase& c, std::ostream* out) { *out << c.where << " " << c.file; }

class SameAsLibheif : public HeifModule, public ::testing::WithParamInterface<RgbCase> {
 protected:
  Bytes bytes;
  void SetUp() override {
    HeifModule::SetUp();
    const RgbCase& c = GetParam();
    const fs::path path = std::string_view(c.where) == "sample" ? samples / c.file : fixtureDirectory() / c.file;
    if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
    bytes = readFile(path);
  }
};

// The samples are libheif's own RGB of the same file, byte for byte (so the canonical
// digest of every file stays what libheif's conversion made it), and the same with one
// thread as with many.
TEST_P(SameAsLibheif, ByteForByteWithAnyNumberOfThreads) {
  const Bytes expected = libheifRgb(bytes);
  ASSERT_FALSE(expected.empty());
  const ModuleRgb one = moduleRgb(bytes, 1);
  ASSERT_EQ(one.status, KORVANE_HEIF_OK);
  ASSERT_EQ(one.rgb.size(), expected.size());
  std::size_t differing = 0, largest = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::size_t difference = std::size_t(std::abs(int(one.rgb[i]) - int(expected[i])));
    differing += difference != 0;
    largest = std::max(largest, difference);
  }
  EXPECT_EQ(differing, 0u) << "samples differ from libheif's, by up to " << largest;
  for (int threads : {2, 3, 8}) {
    const ModuleRgb many = moduleRgb(bytes, threads);
    ASSERT_EQ(many.status, KORVANE_HEIF_OK);
    EXPECT_TRUE(many.rgb == one.rgb) << threads << " threads";
  }
}

// Planes become RGB by the matrix and range the coded item's nclx box states, as
// libheif converts them: a phone's BT.601 in limited range among them. The range and
// the matrix each change the result, so neither is ignored.
TEST_F(HeifModule, ConvertsPlanesByTheMatrixAndRangeTheNclxStates) {
  const fs::path path = fixtureDirectory() / "uncropped_nclx.heic";
  if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
  const Bytes stated = readFile(path);
  const char colour[] = "colrnclx";
  const auto box = std::search(stated.begin(), stated.end(), colour, colour + 8);
  ASSERT_NE(box, stated.end());
  const std::size_t at = std::size_t(box - stated.begin()) + 8;
  struct Case {
    int matrix;
    bool fullRange;
  } cases[] = {{5, false}, {5, true}, {6, false}, {1, false}, {9, true}};
  std::vector<Bytes> results;
  for (const Case& c : cases) {
    SCOPED_TRACE("matrix " + std::to_string(c.matrix) + (c.fullRange ? " full range" : " limited range"));
    Bytes bytes = stated;
    bytes[at] = 0, bytes[at + 1] = 5;  // BT.470 B/G primaries, BT.709 transfer
    bytes[at + 2] = 0, bytes[at + 3] = 1;
    bytes[at + 4] = 0, bytes[at + 5] = std::uint8_t(c.matrix);
    bytes[at + 6] = c.fullRange ? 0x80 : 0;
    const ModuleRgb module = moduleRgb(bytes, 1);
    ASSERT_EQ(module.status, KORVANE_HEIF_OK);
    EXPECT_TRUE(module.rgb == libheifRgb(bytes)) << "samples differ from libheif's";
    results.push_back(module.rgb);
  }
  EXPECT_TRUE(results[0] != results[1]) << "the range was ignored";
  EXPECT_TRUE(results[0] != results[3]) << "the matrix was ignored";
}

// Tiles and single pictures turned as they are written land where a turn of the stored
// frame puts them, with any number of threads.
TEST_P(SameAsLibheif, TurnedAsWrittenWithAnyNumberOfThreads) {
  MemoryFile file(bytes);
  const HeaderResult header = readHeader(file);
  ASSERT_EQ(header.status, KORVANE_HEIF_OK);
  const Decoded stored(file, 100'000'000);
  ASSERT_EQ(stored.status, KORVANE_HEIF_OK);
  for (int threads : {1, 4}) {
    const Decoded turned(file, 100'000'000, /*upright=*/true, threads);
    ASSERT_EQ(turned.status, KORVANE_HEIF_OK);
    EXPECT_EQ(turned.pixels.appliedOrientation, header.header.orientation) << "decoded, then turned in a second frame";
    expectStoredFrameTurned(stored.pixels, turned.pixels, header.header.orientation);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SameAsLibheif,
    // Files libheif crops ('clap') are decoded by libheif itself and are not here: its RGB
    // with the transforms ignored is the uncropped picture.
    ::testing::Values(RgbCase{"fixture", "plain.heic"}, RgbCase{"fixture", "orientation_6_uncropped.heic"},
                      RgbCase{"fixture", "uncropped_icc.heic"}, RgbCase{"fixture", "uncropped_nclx.heic"},
                      RgbCase{"fixture", "tiled.heic"},
                      RgbCase{"fixture", "tiled_turned.heic"}, RgbCase{"fixture", "photo_grid_turned.heic"},
                      RgbCase{"fixture", "photo_grid_upright.heic"}, RgbCase{"sample", "ph_arrow.heic"},
                      RgbCase{"sample", "ph_pug.heic"}, RgbCase{"sample", "ph_aux_YCbCr.heic"},
                      RgbCase{"sample", "nokia_grid_960x640.heic"}),
    [](const ::testing::TestParamInfo<RgbCase>& info) {
      return testName(std::string(info.param.where) + "_" + info.param.file);
    });

// A picture the encoder padded and cropped back ('clap') is cropped by the module
// itself before any turn: the header's frame is libheif's, and the samples turned
// upright are libheif's shown picture byte for byte, with any number of threads.
TEST_F(HeifModule, CropsAsLibheifCropsBeforeTurning) {
  for (const char* name : {"cropped_camera.heic", "cropped_camera_orientation_6.heic"}) {
    SCOPED_TRACE(name);
    const fs::path path = fixtureDirectory() / name;
    if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
    MemoryFile file(readFile(path));
    const HeaderResult header = readHeader(file);
    ASSERT_EQ(header.status, KORVANE_HEIF_OK);
    EXPECT_EQ(header.header.width, 61);  // the stored frame: cropped, not turned
    EXPECT_EQ(header.header.height, 53);
    const Bytes expected = libheifRgb(file.bytes, true);
    ASSERT_EQ(expected.size(), std::size_t(61 * 53 * 3));
    for (int threads : {1, 4}) {
      const Decoded shown(file, 100'000'000, /*upright=*/true, threads);
      ASSERT_EQ(shown.status, KORVANE_HEIF_OK);
      EXPECT_EQ(shown.pixels.appliedOrientation, header.header.orientation);
      ASSERT_EQ(shown.pixels.components, 3);
      EXPECT_TRUE(Bytes(shown.pixels.samples, shown.pixels.samples + expected.size()) == expected)
          << "samples differ from libheif's";
    }
  }
}

// ---- the module's own answers against libheif's

// What libheif reports of a file's primary image: the frame it shows (transforms
// applied), luma bits, alpha and colour. `opened` is false when libheif refuses the file.
struct LibheifFacts {
  bool opened = false;
  std::int64_t width = 0, height = 0;
  int bits = 0;
  bool alpha = false;
  Bytes icc;
  bool hasNclx = false;
  int primaries = 0, transfer = 0, matrix = 0, fullRange = 0;
};
LibheifFacts libheifFacts(const Bytes& file) {
  LibheifFacts facts;
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
    facts.opened = true;
    facts.width = heif_image_handle_get_width(handle);
    facts.height = heif_image_handle_get_height(handle);
    facts.bits = heif_image_handle_get_luma_bits_per_pixel(handle);
    facts.alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    facts.icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
    if (!facts.icc.empty()) heif_image_handle_get_raw_color_profile(handle, facts.icc.data());
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx) {
      facts.hasNclx = true;
      facts.primaries = nclx->color_primaries;
      facts.transfer = nclx->transfer_characteristics;
      facts.matrix = nclx->matrix_coefficients;
      facts.fullRange = nclx->full_range_flag;
    }
    heif_nclx_color_profile_free(nclx);
    heif_image_handle_release(handle);
  }
  heif_context_free(context);
  return facts;
}

// Plain files are answered from the module's own records without libheif; every file
// libheif opens must be reported as libheif reports it: frame, bits, alpha, ICC bytes
// and nclx, in the header's declared colour too. Files libheif refuses whole (lost
// references) are the module's own.
TEST_F(HeifModule, ReportsWhatLibheifReportsOfEveryFileItOpens) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Expectation& expected : expectations) {
    const fs::path path = fixtureDirectory() / expected.file;
    if (expected.status == Status::ok && fs::exists(path)) files.emplace_back(expected.file, readFile(path));
  }
  for (const char* name : {"tiled.heic", "tiled_turned.heic", "orientation_6_uncropped.heic", "uncropped_icc.heic",
                           "uncropped_nclx.heic", "cropped_camera.heic", "cropped_camera_orientation_6.heic"}) {
    if (fs::exists(fixtureDirectory() / name)) files.emplace_back(name, readFile(fixtureDirectory() / name));
  }
  if (fs::exists(samples)) {
    for (const auto& entry : fs::directory_iterator(samples)) {
      const std::string extension = entry.path().extension();
      if (extension == ".heic" || extension == ".heif") files.emplace_back(entry.path().filename(), readFile(entry.path()));
    }
  }
  int compared = 0, declared = 0;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const LibheifFacts expected = libheifFacts(bytes);
    if (!expected.opened) continue;
    MemoryFile file(bytes);
    const HeaderResult header = readHeader(file);
    ASSERT_EQ(header.status, KORVANE_HEIF_OK);
    const bool swaps = header.header.orientation >= 5;
    EXPECT_EQ(swaps ? header.header.height : header.header.width, expected.width);
    EXPECT_EQ(swaps ? header.header.width : header.header.height, expected.height);
    EXPECT_EQ(header.header.bitsPerComponent, expected.bits);
    EXPECT_EQ(header.header.hasAlpha != 0, expected.alpha);
    if (header.header.colourDeclared) {
      // The colour the header declares ahead of the pixels is libheif's too.
      ASSERT_LE(header.header.iccOffset + header.header.iccSize, bytes.size());
      EXPECT_EQ(Bytes(bytes.begin() + std::ptrdiff_t(header.header.iccOffset),
                      bytes.begin() + std::ptrdiff_t(header.header.iccOffset + header.header.iccSize)),
                expected.icc);
      EXPECT_EQ(header.header.hasNclx != 0, expected.hasNclx);
      if (expected.hasNclx) {
        EXPECT_EQ(header.header.nclxPrimaries, expected.primaries);
        EXPECT_EQ(header.header.nclxTransfer, expected.transfer);
      }
      ++declared;
    }
    const Decoded decoded(file, 100'000'000);
    if (decoded.status != KORVANE_HEIF_OK) continue;  // damaged on purpose
    EXPECT_EQ(Bytes(decoded.pixels.icc, decoded.pixels.icc + decoded.pixels.iccSize), expected.icc);
    EXPECT_EQ(decoded.pixels.hasNclx != 0, expected.hasNclx);
    if (expected.hasNclx) {
      EXPECT_EQ(decoded.pixels.nclxPrimaries, expected.primaries);
      EXPECT_EQ(decoded.pixels.nclxTransfer, expected.transfer);
      EXPECT_EQ(decoded.pixels.nclxMatrix, expected.matrix);
      EXPECT_EQ(decoded.pixels.nclxFullRange, expected.fullRange);
    }
    ++compared;
  }
  EXPECT_GE(compared, 30);
  EXPECT_GE(declared, 4);
}

// The coded bytes of one tile of tiled.heic (item data, after each NAL unit's length).
struct TileData {
  std::size_t offset = 0;
  std::size_t length = 0;
};
TileData tileData(const Bytes& file, std::size_t tileIndex) {
  using namespace platform::heif;
  const auto meta = topLevelMeta(file);
  if (!meta) return {};
  const auto tiles = meta->referencedBy(*meta->primary, fourcc("dimg"));
  const ItemLocation* location = meta->location(tiles.at(tileIndex));
  return {std::size_t(location->baseOffset + location->extents.at(0).offset),
          std::size_t(location->extents.at(0).length)};
}

// A tile whose coded data is cut short or garbled never comes out as a picture: libde265
// conceals such damage, and the module must not pass the invention on as a decode.
TEST_F(HeifModule, ADamagedTileIsNeverASuccess) {
  const Bytes whole = fixture("tiled.heic").bytes;
  const TileData tile = tileData(whole, 4);
  ASSERT_GT(tile.length, 64u);
  // The last NAL unit of the tile (its slice): where its length field sits.
  std::size_t last = tile.offset;
  for (std::size_t at = tile.offset; at + 4 <= tile.offset + tile.length;) {
    last = at;
    at += 4 + std::size_t(base::bigEndian32(&whole[at]));
  }
  const std::size_t sliceLength = tile.offset + tile.length - last - 4;
  const auto setLength = [&](Bytes& bytes, std::size_t length) {
    for (int i = 0; i < 4; ++i) bytes[last + i] = std::uint8_t(length >> (24 - 8 * i));
  };
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {{"the slice longer than the data", whole}, {"the slice cut to half", whole},
               {"the second half of the slice zeroed", whole}, {"the second half of the slice flipped", whole}};
  setLength(cases[0].bytes, sliceLength + 1);
  setLength(cases[1].bytes, sliceLength / 2);
  std::fill(cases[2].bytes.begin() + std::ptrdiff_t(last + 4 + sliceLength / 2),
            cases[2].bytes.begin() + std::ptrdiff_t(last + 4 + sliceLength), 0);
  for (std::size_t i = last + 4 + sliceLength / 2; i < last + 4 + sliceLength; ++i) cases[3].bytes[i] ^= 0xFF;
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      const ModuleRgb decoded = moduleRgb(c.bytes, threads);
      EXPECT_EQ(decoded.status, KORVANE_HEIF_DAMAGED) << c.what << ", " << threads << " threads";
    }
  }
}

// Damage that still decodes to valid syntax gives another picture with no warning; only
// the picture's checksum, where the stream carries one, tells. A bit flipped in each byte
// in turn of the coded data of such a file is refused or gives the very picture encoded.
TEST_F(HeifModule, APictureThatCarriesItsChecksumIsNeverAnotherPicture) {
  const Bytes whole = fixture("picture_hash.heic").bytes;
  const auto meta = topLevelMeta(whole);
  ASSERT_TRUE(meta && meta->primary);
  const platform::heif::ItemLocation* location = meta->location(*meta->primary);
  ASSERT_TRUE(location);
  const ModuleRgb original = moduleRgb(whole, 1);
  ASSERT_EQ(original.status, KORVANE_HEIF_OK);
  std::size_t refused = 0;
  // The picture's NAL units, then (its own extent) the checksum's.
  for (const auto& extent : location->extents) {
    const std::size_t start = std::size_t(location->baseOffset + extent.offset);
    for (std::size_t at = start; at < start + std::size_t(extent.length); ++at) {
      // The lowest bit of one byte, the highest of the next.
      const std::uint8_t flip = at % 2 ? 0x80 : 0x01;
      Bytes damaged = whole;
      damaged[at] ^= flip;
      const ModuleRgb decoded = moduleRgb(damaged, 1);
      if (decoded.status != KORVANE_HEIF_OK) {
        ++refused;
        continue;
      }
      EXPECT_TRUE(decoded.rgb == original.rgb) << "byte " << at << " flipped by " << int(flip);
    }
  }
  EXPECT_GT(refused, 0u);
}

// One bit flipped in each byte in turn of the coded data of a small grid (decoded by the
// module itself) and of a small overlay (decoded through libheif), each mutant decoded
// three times, on one thread and on several: one status and one picture every time. A
// picture with parts never decoded would carry whatever the memory held before.
TEST_F(HeifModule, EveryMutantOfTheCodedDataDecodesToOneAnswer) {
  // KORVANE_MUTANT_STRIDE=N tries every Nth byte only (for slow runs under valgrind).
  const char* strideSetting = std::getenv("KORVANE_MUTANT_STRIDE");
  const std::size_t stride = strideSetting ? std::max(1, std::atoi(strideSetting)) : 1;
  for (const char* name : {"small_grid.heic", "small_overlay.heic"}) {
    SCOPED_TRACE(name);
    const Bytes whole = fixture(name).bytes;
    const auto ranges = codedRanges(whole);
    ASSERT_FALSE(ranges.empty());
    std::size_t mutants = 0, decoded = 0, unsteady = 0;
    for (const auto& [offset, length] : ranges) {
      for (std::size_t at = offset; at < offset + length; at += stride) {
        Bytes damaged = whole;
        damaged[at] ^= std::uint8_t(1u << (at % 8));
        const ModuleRgb first = moduleRgb(damaged, 1);
        ++mutants;
        decoded += first.status == KORVANE_HEIF_OK;
        for (int threads : {4, 1}) {
          const ModuleRgb again = moduleRgb(damaged, threads);
          if (again.status != first.status || again.rgb != first.rgb) {
            if (++unsteady <= 5) {
              ADD_FAILURE() << "byte " << at << ": status " << first.status << ", then " << again.status << " on "
                            << threads << " threads" << (again.status == first.status ? ", other samples" : "");
            }
            break;
          }
        }
      }
    }
    EXPECT_EQ(unsteady, 0u) << "of " << mutants << " mutants";
    // Both ways out are taken: the test sees decodes as well as refusals.
    EXPECT_GT(decoded, 0u);
    EXPECT_LT(decoded, mutants);
  }
}

}  // namespace
