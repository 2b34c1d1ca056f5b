// The installed helper, run from its installed files alone: the layout of the prefix,
// every module found relative to the executable (also after the prefix is moved), a
// conversion each way, extraction through the PDF, raster and OCR modules, and the manual page.
//
// The prefix is KORVANE_INSTALLED_PREFIX when set (an unpacked Debian package), else a
// temporary one this test fills with `cmake --install`.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extract_fixtures.h"
#include "image_fixtures.h"
#include "image_request.h"
#include "run_helper.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const char* requestId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::vector<std::string> modules = {"korvane-pdf.so",   "korvane-ocr.so",     "korvane-heif.so",
                                          "korvane-color.so", "korvane-deflate.so", "korvane-raster.so",
                                          "korvane-model.so"};

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

Json identity(const fs::path& path) { return image_request::identity(path.string()); }

class InstalledHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work = fs::temp_directory_path() / ("korvane-installed-" + std::to_string(getpid()));
    fs::create_directories(work);
    if (const char* given = std::getenv("KORVANE_INSTALLED_PREFIX")) {
      prefix = given;
    } else {
      prefix = work / "prefix";
      ASSERT_EQ(shell(std::string(KORVANE_CMAKE) + " --install " + quoted(KORVANE_BUILD_DIR) + " --prefix " +
                      quoted(prefix) + " >/dev/null"),
                0);
    }
    fixtures::ensureExtractFixtures(KORVANE_EXTRACT_FIXTURES);
  }
  static void TearDownTestSuite() { fs::remove_all(work); }

  static fs::path helper() { return prefix / "bin" / "korvane-content-helper"; }

  static Json reply(const std::string& command, const Json& request = nullptr) {
    HelperRun run = runHelperAt(helper(), {command}, {.bytes = request.is_null() ? "" : request.dump()});
    EXPECT_EQ(run.status, 0) << command << ": " << run.out;
    EXPECT_EQ(run.err, "");
    return run.status == 0 ? Json::parse(run.out) : Json::object();
  }

  static Json convert(const fs::path& input, const fs::path& output, const std::string& profile) {
    return reply("convert_image",
                 Json{{"protocol_version", 1}, {"request_id", requestId}, {"profile", profile},
                      {"input_path", input.string()}, {"output_path", output.string()},
                      {"expected_input_identity", identity(input)},
                      {"expected_output_parent_identity", identity(output.parent_path())},
                      {"limits", {{"max_input_bytes", 1 << 24}, {"max_output_bytes", 1 << 26},
                                  {"max_pixels", 100000000}, {"max_memory_mb", 2048}}}});
  }

  static fs::path work;
  static fs::path prefix;
};
fs::path InstalledHelper::work;
fs::path InstalledHelper::prefix;

TEST_F(InstalledHelper, LayoutAndManualPage) {
  std::vector<fs::path> files = {"bin/korvane-content-helper", "share/man/man1/korvane-content-helper.1.gz",
                                 "share/doc/korvane-content-helper/protocol.md",
                                 "share/korvane-content-helper/schema/usage.reply.schema.json"};
  for (const auto& module : modules) files.push_back(fs::path("lib/korvane-content-helper") / module);
  for (const auto& file : files) EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;

  int schemas = 0;
  for (const auto& entry : fs::directory_iterator(prefix / "share/korvane-content-helper/schema")) {
    std::ifstream in(entry.path());
    EXPECT_TRUE(Json::accept(in)) << entry.path();
    ++schemas;
  }
  EXPECT_EQ(schemas, 16);  // a request and a reply for each command, none for availability's request, and usage

  // man-db passes its warnings through; any of them fails the page.
  const fs::path warnings = work / "man-warnings";
  ASSERT_EQ(shell("MANWIDTH=80 man --warnings=all -l " + quoted(prefix / "share/man/man1/korvane-content-helper.1.gz") +
                  " >/dev/null 2>" + quoted(warnings)),
            0);
  EXPECT_EQ(fs::file_size(warnings), 0u);
}

TEST_F(InstalledHelper, FindsEveryModuleBesideItsPrefixAlsoWhenMoved) {
  Json availability = reply("availability");
  EXPECT_EQ(availability["ok"], true);
  EXPECT_NE(availability["reason"], "unsupported_os") << "the model runtime module was not found";

  Json images = reply("image_availability", {{"protocol_version", 1}, {"request_id", requestId},
                                              {"profile", "heic-to-jpeg/oriented-opaque-quality90/v1"}});
  EXPECT_EQ(images["ok"], true) << images.dump();

  if (std::getenv("KORVANE_INSTALLED_PREFIX")) return;  // a package's root is not ours to move
  // Moved as a whole, the installation still finds its modules; without the model
  // module it reports the runtime as absent, so it was that copy that was loaded.
  const fs::path moved = work / "moved";
  fs::rename(prefix, moved);
  prefix = moved;
  EXPECT_NE(reply("availability")["reason"], "unsupported_os");
  const fs::path model = prefix / "lib/korvane-content-helper/korvane-model.so";
  fs::rename(model, work / "korvane-model.so");
  EXPECT_EQ(reply("availability")["reason"], "unsupported_os");
  fs::rename(work / "korvane-model.so", model);
}

TEST_F(InstalledHelper, ConvertsBothWays) {
  const fs::path dir = work / "images";
  fs::create_directories(dir / "out");
  fixtures::Bytes jpeg = fixtures::encodeJpeg(48, 32, fixtures::distinctPixels(48, 32, 3));
  fixtures::writeFile(dir / "in.jpg", fixtures::withSegmentsAfterSOI(jpeg, {fixtures::exifSegment(6)}));
  Json png = convert(dir / "in.jpg", dir / "out/in.png", "jpeg-to-png/oriented-rgb/v1");
  ASSERT_EQ(png["ok"], true) << png.dump();
  EXPECT_EQ(png["output"]["oriented_width"], 32);
  EXPECT_EQ(png["output"]["icc"]["source"], "explicit_srgb");  // the colour module supplied the profile
  EXPECT_EQ(png["output"]["canonical_pixel_sha256"], png["source"]["canonical_pixel_sha256"]);

  ASSERT_EQ(shell(std::string(KORVANE_HEIC_GENERATOR) + " " + quoted(dir / "heic") + " >/dev/null 2>&1"), 0);
  Json heic = convert(dir / "heic/orientation_6.heic", dir / "out/photo.jpg", "heic-to-jpeg/oriented-opaque-quality90/v1");
  ASSERT_EQ(heic["ok"], true) << heic.dump();
  EXPECT_EQ(heic["source"]["orientation"], 6);
  EXPECT_EQ(heic["output"]["encoded_format"], "jpeg");
  EXPECT_TRUE(fs::is_regular_file(dir / "out/photo.jpg"));
}

TEST_F(InstalledHelper, ExtractsThroughThePdfRasterAndOcrModules) {
  Json mixed = reply("extract", {{"path", (fs::path(KORVANE_EXTRACT_FIXTURES) / "mixed.pdf").string()}});
  EXPECT_EQ(mixed["source"], "mixed") << mixed.dump();
  EXPECT_EQ(mixed["engine"], "pdfkit+vision");
  EXPECT_NE(mixed["text"].get<std::string>().find("Cover page with a text layer"), std::string::npos);
  for (const char* picture : {"letter.tif", "webp-content.jpg"}) {
    Json read = reply("extract", {{"path", (fs::path(KORVANE_EXTRACT_FIXTURES) / picture).string()}});
    EXPECT_EQ(read["source"], "ocr") << picture << ": " << read.dump();
  }
}

}  // namespace
