// End to end: the "extract" command as a caller sees it, on generated fixtures.
// Every run is checked for one reply line of the nine keys, an empty standard error
// and the exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/utf8.h"
#include "extract_fixtures.h"
#include "run_helper.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string fixtureDir = KORVANE_EXTRACT_FIXTURES;

std::string fixture(const std::string& name) { return fixtureDir + "/" + name; }

class FixtureEnvironment : public ::testing::Environment {
 public:
  // ctest makes them first; a direct run of this binary makes them here.
  void SetUp() override { fixtures::ensureExtractFixtures(fixtureDir); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new FixtureEnvironment);

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// Checks the reply's shape and the rules that tie its keys together.
void expectWellFormed(const Json& reply) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  ASSERT_EQ(keys, (std::vector<std::string>{"engine", "limit", "ok", "pages", "pages_read", "reason", "seconds",
                                            "source", "text"}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(reply["seconds"].is_number_float());
  EXPECT_GE(reply["seconds"].get<double>(), 0);
  EXPECT_TRUE(reply["pages"].is_number_integer());
  if (reply["source"] == "none") {
    EXPECT_EQ(reply["text"], "");
    EXPECT_TRUE(reply["engine"].is_null());
    EXPECT_EQ(reply["pages_read"], 0);
    EXPECT_NE(reply["limit"].is_null(), reply["reason"].is_null()) << "exactly one of limit and reason";
  } else {
    EXPECT_TRUE(reply["limit"].is_null());
    EXPECT_TRUE(reply["reason"].is_null());
    EXPECT_NE(reply["text"], "");
    const std::map<std::string, std::string> engines = {
        {"embedded", "pdfkit"}, {"ocr", "vision"}, {"mixed", "pdfkit+vision"}};
    ASSERT_TRUE(engines.count(reply["source"])) << reply["source"];
    EXPECT_EQ(reply["engine"], engines.at(reply["source"]));
  }
}

// Runs extract on request; the reply must be one well-formed line, status 0, no stderr.
Json extract(const Json& request, const std::vector<std::string>& env = {}) {
  HelperRun run = runHelper({"extract"}, {.bytes = request.dump(), .env = env}, 120s);
  EXPECT_FALSE(run.timedOut) << request;
  EXPECT_EQ(run.status, 0) << request;
  EXPECT_EQ(run.err, "") << request;
  EXPECT_FALSE(run.out.empty()) << request;
  if (run.out.empty()) return Json::object();
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
  Json reply = Json::parse(run.out);
  expectWellFormed(reply);
  return reply;
}

Json extractPath(const std::string& path) { return extract({{"path", path}}); }

void expectNone(const Json& reply, const char* reason, const char* limit, std::int64_t pages) {
  EXPECT_EQ(reply["source"], "none") << reply;
  EXPECT_EQ(reply["reason"], reason ? Json(reason) : Json(nullptr)) << reply;
  EXPECT_EQ(reply["limit"], limit ? Json(limit) : Json(nullptr)) << reply;
  EXPECT_EQ(reply["pages"], pages) << reply;
}

// Edit distance over code points divided by the expected length.
double characterErrorRate(const std::string& got, const std::string& expected) {
  auto points = [](const std::string& text) {
    std::vector<char32_t> out;
    for (unsigned char c : text)
      if ((c & 0xC0) != 0x80) out.push_back(c);
    return out;
  };
  const auto a = points(got), b = points(expected);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return static_cast<double>(row[b.size()]) / static_cast<double>(std::max<std::size_t>(1, b.size()));
}

// Clean 150 dpi renders of Courier: a correct pipeline misreads almost nothing.
constexpr double maxErrorRate = 0.03;

void expectLetter(const std::string& text) {
  EXPECT_LE(characterErrorRate(text, joined(fixtures::letterLines)), maxErrorRate) << text;
  // One observation per line, one line feed between neighbours.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

bool heifModulePresent() { return fs::exists(fs::path(KORVANE_HELPER_DIR) / "korvane-heif.so"); }

// A scratch folder for links, FIFOs and copies, removed after each test.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("extract-cli-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST(ExtractRequest, WithoutAPathIsTheUsageFailure) {
  const std::string line = R"({"code":"usage","error":"extract requires a path","ok":false})" "\n";
  for (const std::string request : {"", "{}", R"({"path": ""})", R"({"path": 3})", R"({"path": null})",
                                    R"({"path": ["a.pdf"]})", R"({"max_pages": 2})"}) {
    HelperRun run = runHelper({"extract"}, {.bytes = request}, 10s);
    EXPECT_EQ(run.status, 1) << request;
    EXPECT_EQ(run.out, line) << request;
    EXPECT_EQ(run.err, "") << request;
  }
}

TEST_F(Scratch, EntriesThatAreNotRegularFilesAreRefusedUnopened) {
  fs::create_symlink(fixture("text.pdf"), at("link.pdf"));
  fs::create_symlink(at("nowhere.pdf"), at("dangling.pdf"));
  // Opening a FIFO for reading would wait for a writer forever.
  ASSERT_EQ(mkfifo(at("pipe.pdf").c_str(), 0600), 0);
  fs::create_directory(at("folder.pdf"));
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {at("link.pdf"), "unsupported"},       {at("dangling.pdf"), "unsupported"},
      {at("pipe.pdf"), "unsupported"},       {at("folder.pdf"), "unsupported"},
      {fixtureDir, "unsupported"},           {"/dev/null", "unsupported"},
      {fixture("notes.txt"), "unsupported"}, {at("missing.pdf"), "unreadable"},
      // A trailing slash names a directory; the PDF behind it is not one.
      {fixture("text.pdf") + "/", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expectNone(extractPath(c.path), c.reason, nullptr, 0);
  }
}

TEST_F(Scratch, PathWithANulByteNamesNoFile) {
  // Up to the NUL the path names a picture under another extension; all of it, a PNG.
  fs::copy_file(fixture("letter.png"), at("secret.bin"));
  fs::copy_file(fixture("letter.png"), at("secret.bin.png"));
  for (const std::string& path : {at("secret.bin") + std::string("\0.png", 5), at("secret.bin.png") + std::string("\0", 1)}) {
    SCOPED_TRACE(Json(path).dump());
    expectNone(extractPath(path), "unreadable", nullptr, 0);
  }
}

TEST(ExtractFile, SizeLimitComesFirstAndIsInclusive) {
  const auto size = static_cast<std::int64_t>(fs::file_size(fixture("text.pdf")));
  // 40 MiB over the default 32 MiB, whatever the extension says.
  expectNone(extractPath(fixture("big.pdf")), nullptr, "bytes", 0);
  expectNone(extract({{"path", fixture("notes.txt")}, {"max_bytes", 5}}), nullptr, "bytes", 0);
  expectNone(extract({{"path", fixture("text.pdf")}, {"max_bytes", size - 1}}), nullptr, "bytes", 0);
  EXPECT_EQ(extract({{"path", fixture("text.pdf")}, {"max_bytes", size}})["source"], "embedded");
  // Unusable values fall back to the default.
  EXPECT_EQ(extract({{"path", fixture("text.pdf")}, {"max_bytes", 0}})["source"], "embedded");
  EXPECT_EQ(extract({{"path", fixture("text.pdf")}, {"max_bytes", "10"}})["source"], "embedded");
}

TEST_F(Scratch, UnreadableFile) {
  fs::copy_file(fixture("text.pdf"), at("private.pdf"));
  fs::permissions(at("private.pdf"), fs::perms::none);
  const int probe = open(at("private.pdf").c_str(), O_RDONLY);
  if (probe >= 0) {
    close(probe);
    GTEST_SKIP() << "mode 000 does not stop this user (root) from reading";
  }
  expectNone(extractPath(at("private.pdf")), "unreadable", nullptr, 0);
}

TEST(ExtractPdf, EmbeddedTextPagesJoinedBySingleLineFeeds) {
  std::vector<std::string> pages;
  for (const auto& lines : fixtures::textPdfPages) pages.push_back(joined(lines));
  const std::string expected = joined(pages);
  for (const std::string name : {"text.pdf", "Scan.PDF", "open-encrypted.pdf"}) {
    SCOPED_TRACE(name);
    Json reply = extractPath(fixture(name));
    EXPECT_EQ(reply["source"], "embedded");
    EXPECT_EQ(reply["text"], expected);
    EXPECT_EQ(reply["pages"], 3);
    EXPECT_EQ(reply["pages_read"], 3);
  }
}

TEST(ExtractPdf, PredefinedJapaneseCMapGivesItsText) {
  Json reply = extractPath(fixture("cjk.pdf"));
  EXPECT_EQ(reply["source"], "embedded");
  EXPECT_EQ(reply["text"], fixtures::japaneseText);
}

TEST(ExtractPdf, TextAfterANulIsKeptWithoutTheNul) {
  Json reply = extractPath(fixture("nul-text.pdf"));
  EXPECT_EQ(reply["source"], "embedded");
  EXPECT_EQ(reply["text"], "Total: 120.00 EUR\n" + fixtures::japaneseText + "\nPlease pay by March 3.");
}

TEST(ExtractPdf, RelativePathResolvesAgainstTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(fixtureDir);
  Json reply = extractPath("text.pdf");
  fs::current_path(previous);
  EXPECT_EQ(reply["source"], "embedded");
}

TEST(ExtractPdf, CharacterLimitCountsGraphemesWithTheLineFeedAfterEveryPage) {
  // 24 + 48 + 25 characters of text and 3 line feeds: 100 characters, 104 code points.
  expectNone(extract({{"path", fixture("text.pdf")}, {"max_chars", 99}}), nullptr, "chars", 3);
  EXPECT_EQ(extract({{"path", fixture("text.pdf")}, {"max_chars", 100}})["source"], "embedded");
  // The limit already trips on the first page: 24 characters and its line feed.
  expectNone(extract({{"path", fixture("text.pdf")}, {"max_chars", 24}}), nullptr, "chars", 3);
}

TEST(ExtractPdf, PagesWithoutTextLayerAreRecognized) {
  Json scanned = extractPath(fixture("scanned.pdf"));
  EXPECT_EQ(scanned["source"], "ocr");
  EXPECT_EQ(scanned["pages"], 1);
  EXPECT_EQ(scanned["pages_read"], 1);
  expectLetter(scanned["text"]);

  // A layer of nothing but blanks is no text layer.
  Json blanks = extractPath(fixture("blank-layer.pdf"));
  EXPECT_EQ(blanks["source"], "ocr");
  expectLetter(blanks["text"]);

  Json mixed = extractPath(fixture("mixed.pdf"));
  EXPECT_EQ(mixed["source"], "mixed");
  EXPECT_EQ(mixed["pages"], 2);
  EXPECT_EQ(mixed["pages_read"], 2);
  const std::string text = mixed["text"];
  const std::string cover = "Cover page with a text layer\n";
  ASSERT_EQ(text.substr(0, cover.size()), cover);
  expectLetter(text.substr(cover.size()));
}

TEST(ExtractPdf, SkewedScansAreStraightenedBeforeRecognition) {
  // The letter turned by 4 degrees one way, then by 3 the other.
  Json reply = extractPath(fixture("skewed.pdf"));
  ASSERT_EQ(reply["source"], "ocr");
  EXPECT_EQ(reply["pages_read"], 2);
  const std::string text = reply["text"];
  const std::string first = joined(fixtures::letterLines);
  ASSERT_GT(text.size(), first.size());
  const auto middle = text.find('\n', text.find("records"));
  ASSERT_NE(middle, std::string::npos) << text;
  expectLetter(text.substr(0, middle));
  expectLetter(text.substr(middle + 1));
}

TEST(ExtractPdf, PageAndPixelLimitsAreTestedBeforeReading) {
  struct Case {
    const char* name;
    Json limits;
    const char* reason;
    const char* limit;
    std::int64_t pages;
    const char* source;  // when text comes back
  } cases[] = {
      {"nine.pdf", Json::object(), nullptr, "pages", 9, nullptr},
      {"nine.pdf", {{"max_pages", 9}}, nullptr, nullptr, 9, "embedded"},
      {"nine.pdf", {{"max_pages", 9.9}}, nullptr, nullptr, 9, "embedded"},
      {"nine.pdf", {{"max_pages", 0}}, nullptr, "pages", 9, nullptr},
      {"nine.pdf", {{"max_pages", "9"}}, nullptr, "pages", 9, nullptr},
      {"nine.pdf", {{"max_pages", -9}}, nullptr, "pages", 9, nullptr},
      {"text.pdf", {{"max_pages", 2.9}}, nullptr, "pages", 3, nullptr},
      {"text.pdf", {{"max_pages", true}}, nullptr, "pages", 3, nullptr},
      // Letter size at twice its points: 1224 x 1584 = 1,938,816 pixels.
      {"scanned.pdf", {{"max_pixels", 1000000}}, nullptr, "pixels", 1, nullptr},
      {"scanned.pdf", {{"max_pixels", 1938815}}, nullptr, "pixels", 1, nullptr},
      {"scanned.pdf", {{"max_pixels", 1938816}}, nullptr, nullptr, 1, "ocr"},
      // The cover page's text is read, then the scan is refused: no text at all.
      {"mixed.pdf", {{"max_pixels", 1000000}}, nullptr, "pixels", 2, nullptr},
      // Sides of 1e20 points: no 64-bit count can hold the doubled product, and its
      // text, had it any, could not be read within memory either: refused unread.
      {"vast-box.pdf", Json::object(), "unreadable", nullptr, 1, nullptr},
      // Within the pixel limit given, the process cannot hold it: refused undrawn.
      {"giant-scan.pdf", {{"max_pixels", 40000000000}}, "unreadable", nullptr, 1, nullptr},
      // Its text would take more memory than the process may hold, by its size alone;
      // a page one hundredth that size is read.
      {"giant-text.pdf", Json::object(), "unreadable", nullptr, 1, nullptr},
      {"tall-text.pdf", Json::object(), nullptr, nullptr, 1, "embedded"},
  };
  for (const auto& c : cases) {
    Json request = c.limits;
    request["path"] = fixture(c.name);
    SCOPED_TRACE(request.dump());
    Json reply = extract(request);
    if (c.source) {
      EXPECT_EQ(reply["source"], c.source);
      EXPECT_EQ(reply["pages"], c.pages);
    } else {
      expectNone(reply, c.reason, c.limit, c.pages);
    }
  }
}

TEST(ExtractPdf, UnsuitableDocumentsSayWhy) {
  struct Case {
    const char* name;
    const char* reason;
    std::int64_t pages;
  } cases[] = {
      // A user password is needed; the page count still comes from the page tree.
      {"locked.pdf", "encrypted", 3},
      {"empty.pdf", "empty", 0},
      {"not-a-pdf.pdf", "unreadable", 0},
      {"truncated.pdf", "unreadable", 0},
      // A recognized page with nothing on it spoils the whole document.
      {"blank-scan.pdf", "unreadable_page", 2},
      // A page tree that lists itself: its one page cannot be fetched.
      {"loop.pdf", "unreadable", 1},
      // Two nodes that list each other, claiming a million pages.
      {"loop-count.pdf", "empty", 0},
      {"zero-box.pdf", "unreadable", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectNone(extractPath(fixture(c.name)), c.reason, nullptr, c.pages);
  }
}

TEST(ExtractPdf, BrokenCrossReferenceIsRebuilt) {
  for (const std::string name : {"broken-xref.pdf", "missing-xref.pdf"}) {
    SCOPED_TRACE(name);
    Json reply = extractPath(fixture(name));
    EXPECT_EQ(reply["source"], "embedded");
    EXPECT_EQ(reply["text"], "Rebuilt cross reference");
  }
}

TEST(ExtractImage, SingleFramesAreRecognizedAsStored) {
  // GIF, BMP and WebP content is read wherever the extension lets the file in.
  std::vector<std::string> names = {"letter.png",      "letter.jpg",      "letter.tif",       "tagged-rotated.jpg",
                                    "gif-content.png", "bmp-content.tif", "webp-content.jpg", "rle-bmp-content.tif",
                                    "webp-animation.jpg", "letter-stray.jpg"};
  // The same pixels as their twins, read earlier: rows coded by run length, the still
  // WebP's bitstream as the one frame of an animation, the JPEG with two stray bytes
  // between its header segments.
  const std::map<std::string, std::string> twins = {{"rle-bmp-content.tif", "bmp-content.tif"},
                                                    {"webp-animation.jpg", "webp-content.jpg"},
                                                    {"letter-stray.jpg", "letter.jpg"}};
  // Monochrome HEIC at 8, 10 and 12 bits, as any grayscale picture.
  if (heifModulePresent()) names.insert(names.end(), {"letter.heic", "letter-gray8.heic", "letter-gray10.heic", "letter-gray12.heic"});
  std::map<std::string, std::string> texts;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Json reply = extractPath(fixture(name));
    EXPECT_EQ(reply["source"], "ocr");
    EXPECT_EQ(reply["pages"], 1);
    EXPECT_EQ(reply["pages_read"], 1);
    expectLetter(reply["text"]);
    texts[name] = reply["text"];
    if (twins.count(name)) {
      EXPECT_EQ(texts[name], texts[twins.at(name)]);
    }
  }
}

TEST(ExtractImage, FramePixelAndContentRefusals) {
  // letter.png is 1275 x 1650 = 2,103,750 pixels.
  struct Case {
    const char* name;
    Json limits;
    const char* reason;
    const char* limit;
    std::int64_t pages;
  } cases[] = {
      {"pages3.tif", Json::object(), "multi_frame", nullptr, 3},
      {"animated-gif.png", Json::object(), "multi_frame", nullptr, 2},
      {"webp-animation2.png", Json::object(), "multi_frame", nullptr, 2},
      // Content decides the decoder, the extension whether the file is read at all.
      {"letter.gif", Json::object(), "unsupported", nullptr, 0},
      // 68 bytes claiming 200000 x 200000 pixels, within the limit given: the process
      // cannot hold them, and says so instead of ending.
      {"claims-huge.png", {{"max_pixels", 40000000000}}, "unreadable", nullptr, 1},
      {"animated.png", Json::object(), "multi_frame", nullptr, 2},
      {"two.heic", Json::object(), "multi_frame", nullptr, 2},
      {"blank.png", Json::object(), "no_text", nullptr, 1},
      // 10000 x 5000 by its header; its data could not be decoded, so the limit
      // proves that nothing was.
      {"huge.png", Json::object(), nullptr, "pixels", 1},
      {"letter.png", {{"max_pixels", 2103749}}, nullptr, "pixels", 1},
      {"letter.tif", {{"max_pixels", 2103749}}, nullptr, "pixels", 1},
      {"lying.png", Json::object(), "unreadable", nullptr, 1},
      {"lying.tif", Json::object(), "unreadable", nullptr, 1},
      {"no-image.jpg", Json::object(), "unreadable", nullptr, 1},
  };
  for (const auto& c : cases) {
    Json request = c.limits;
    request["path"] = fixture(c.name);
    SCOPED_TRACE(request.dump());
    expectNone(extract(request), c.reason, c.limit, c.pages);
  }
  EXPECT_EQ(extract({{"path", fixture("letter.png")}, {"max_pixels", 2103750}})["source"], "ocr");
}

TEST(ExtractImage, TransparentPixelsAreLaidOverWhite) {
  // The same pixels in every form that carries alpha give the same text.
  std::optional<std::string> first;
  for (const std::string name : {"clear-rgba.png", "clear-gray.png", "clear-palette.png", "clear.tif", "clear-webp.png"}) {
    SCOPED_TRACE(name);
    Json reply = extractPath(fixture(name));
    ASSERT_EQ(reply["source"], "ocr");
    expectLetter(reply["text"]);
    if (!first) first = reply["text"];
    EXPECT_EQ(reply["text"], *first);
  }
}

TEST(ExtractImage, SidesBeyondTheRecognizerLimitAreRead) {
  // 33150 pixels wide, within the default pixel limit.
  Json reply = extractPath(fixture("wide.png"));
  ASSERT_EQ(reply["source"], "ocr");
  EXPECT_NE(reply["text"].get<std::string>().find("quick brown fox"), std::string::npos) << reply["text"];
}

TEST(ExtractImage, CharacterLimitAppliesToTheTrimmedText) {
  const std::string text = extractPath(fixture("letter.png"))["text"];
  ASSERT_FALSE(text.empty());
  const auto count = base::characterCount(text);
  EXPECT_EQ(extract({{"path", fixture("letter.png")}, {"max_chars", count}})["text"], text);
  expectNone(extract({{"path", fixture("letter.png")}, {"max_chars", count - 1}}), nullptr, "chars", 1);
}

// A copy of the helper in a folder of its own finds no modules beside it.
TEST_F(Scratch, MissingModulesMakeFilesUnreadable) {
  const std::string helper = at("korvane-content-helper");
  fs::copy_file(fs::path(KORVANE_HELPER_DIR) / "korvane-content-helper", helper);
  struct Case {
    const char* name;
    const char* reason;
    const char* limit;
    std::int64_t pages;
  } cases[] = {
      {"text.pdf", "unreadable", nullptr, 0},
      {"letter.png", "unreadable", nullptr, 1},
      {"letter.tif", "unreadable", nullptr, 1},
      {"notes.txt", "unsupported", nullptr, 0},
      {"huge.png", nullptr, "pixels", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRun run = runHelperAt(helper, {"extract"}, {.bytes = Json{{"path", fixture(c.name)}}.dump()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::istringstream out(run.out);
    std::string line;
    std::getline(out, line);
    Json reply = Json::parse(line);
    expectWellFormed(reply);
    expectNone(reply, c.reason, c.limit, c.pages);
  }
}

}  // namespace
