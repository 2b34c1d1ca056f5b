// End to end on HEIC files: probing verdicts for every generated structure, HEIC to
// JPEG conversion with its density and profile, and the real camera samples.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_request.h"
#include "read_file.h"
#include "run_helper.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

using image_request::identity;
using image_request::requestId;
const char* heicProfile = "heic-to-jpeg/oriented-opaque-quality90/v1";
const fs::path samples = fs::path(KORVANE_SOURCE_DIR) / ".." / "shared" / "samples";
// The platform sRGB profile: what a HEIC without colour boxes carries.
const char* srgbProfileSha256 = "f10bd6d2a2f22980031063e8d09a495818ba7518adc272bee2a490ae49c4fc74";

Json limits() { return image_request::roomyLimits(); }

// Sends one request and returns the parsed reply. Status 0 is expected for refusals too, since
// image commands report them inside the JSON. The checks are EXPECT because ASSERT cannot be used
// in a function that returns a value; output that is not JSON makes parse throw, which fails the
// test.
Json reply(const std::string& command, const Json& request) {
  HelperRun run = runHelper({command}, {.bytes = request.dump()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  return Json::parse(run.out);
}

class HeicFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir = (fs::temp_directory_path() / ("korvane-heic-" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    ASSERT_EQ(std::system((std::string(KORVANE_HEIC_GENERATOR) + " '" + dir + "' >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  // Both identities are taken afresh on each call. For the output it is the folder's identity that
  // is sent, as the file itself is still to be written.
  Json convert(const std::string& input, const std::string& output) {
    return reply("convert_image", Json{{"protocol_version", 1}, {"request_id", requestId}, {"profile", heicProfile},
                                       {"input_path", input}, {"output_path", output},
                                       {"expected_input_identity", identity(input)},
                                       {"expected_output_parent_identity", identity(fs::path(output).parent_path())},
                                       {"limits", limits()}});
  }

  // The item of a one-file probe_images reply.
  Json probe(const std::string& path) {
    const Json answer = reply("probe_images", Json{{"protocol_version", 1}, {"request_id", requestId},
                                                   {"profile", heicProfile},
                                                   {"items", {{{"path", path}, {"to", "jpg"}}}},
                                                   {"limits", limits()}});
    return answer["items"][0];
  }

  // Static because SetUpTestSuite fills it before any fixture object exists.
  static std::string dir;
};
std::string HeicFiles::dir;

// Every refusal probing gives from the header is the refusal a conversion gives.
TEST_F(HeicFiles, ProbeVerdictsMatchConversion) {
  const std::string hdr = "HDR photo; converting would drop its HDR data.";
  const std::string depth = "Holds depth or portrait data; converting would drop it.";
  const std::string opaque = "only opaque 8-bit component images are supported";
  struct Case {
    const char* file;
    std::string code;  // "" when accepted
    std::string message;
  } cases[] = {
      {"plain.heic", "", ""},
      {"orientation_6.heic", "", ""},
      {"grid.heic", "", ""},
      {"thumbnail.heic", "", ""},
      // Colour the conversion refuses, seen in the header: no RGB, a profile that is none.
      {"gray.heic", "unsupported_input", "HEIC requires a bounded RGB color profile"},
      {"icc.heic", "unsupported_input", "malformed_icc"},
      {"uncropped_icc.heic", "unsupported_input", "malformed_icc"},
      // One picture besides thumbnails, hidden items and alternatives, whatever a
      // reference naming a missing item says.
      {"hidden_image.heic", "", ""},
      {"alternatives_alpha.heic", "", ""},
      {"thumbnail_lost_reference.heic", "", ""},
      {"thumbnail_of_missing_item.heic", "", ""},
      {"metadata_of_missing_item.heic", "", ""},
      {"inputs_of_missing_item.heic", "unsupported_input", "Holds several images."},
      {"lost_reference_beside_second_image.heic", "unsupported_input", "Holds several images."},
      // libheif refuses it as written; the module hides the references it cannot follow.
      {"many_auxiliary_references.heic", "", ""},
      {"two_images.heic", "unsupported_input", "Holds several images."},
      {"aux_other_gain_map.heic", "unsupported_input", hdr},
      {"many_auxiliary_references_gain_map.heic", "unsupported_input", hdr},
      {"aux_hdr_gain_map.heic", "unsupported_input", hdr},
      {"tone_map.heic", "unsupported_input", hdr},
      {"aux_depth.heic", "unsupported_input", depth},
      {"aux_portrait_matte.heic", "unsupported_input", depth},
      {"deep.heic", "unsupported_input", opaque},
      {"alpha.heic", "unsupported_input", opaque},
      {"avif.avif", "unsupported_input", "unexpected image format"},
      {"not_heif.png", "unsupported_input", "unexpected image format"},
      {"truncated_meta.heic", "conversion_failed", "image dimensions are missing"},
      {"garbage_box.heic", "conversion_failed", "image dimensions are missing"},
  };
  Json request{{"protocol_version", 1}, {"request_id", requestId}, {"profile", heicProfile},
               {"items", Json::array()}, {"limits", limits()}};
  for (const auto& c : cases) request["items"].push_back({{"path", dir + "/" + c.file}, {"to", "jpg"}});
  Json answer = reply("probe_images", request);
  ASSERT_EQ(answer["ok"], true) << answer;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json& item = answer["items"][i];
    if (cases[i].code.empty()) {
      EXPECT_EQ(item["ok"], true) << cases[i].file << item;
      EXPECT_EQ(item["frames"], 1) << cases[i].file;
    } else {
      EXPECT_EQ(item["code"], cases[i].code) << cases[i].file;
      EXPECT_EQ(item["message"], cases[i].message) << cases[i].file;
      const Json converted = convert(dir + "/" + cases[i].file, dir + "/refused-" + std::to_string(i) + ".jpg");
      EXPECT_EQ(converted["code"], cases[i].code) << cases[i].file;
      EXPECT_EQ(converted["message"], cases[i].message) << cases[i].file;
    }
  }
  const Json unfollowed = convert(dir + "/many_auxiliary_references.heic", dir + "/unfollowed.jpg");
  EXPECT_EQ(unfollowed["ok"], true) << unfollowed;
  // Damage shows only when the pixels are decoded, which probing never does.
  for (const std::string file : {"grid_missing_tile", "grid_tile_missing_item", "grid_tiles_without_extent",
                                 "missing_slice", "overlay_missing_slice"}) {
    const Json lost = convert(dir + "/" + file + ".heic", dir + "/" + file + ".jpg");
    EXPECT_EQ(lost["code"], "conversion_failed") << file;
    EXPECT_EQ(lost["message"], "the image data is damaged: the decoder found truncated or corrupt data") << file;
    EXPECT_FALSE(fs::exists(dir + "/" + file + ".jpg"));
  }
  // A HEIC named as a JPEG source is refused for its type.
  request["items"] = Json::array({{{"path", dir + "/plain.heic"}, {"to", "png"}}});
  EXPECT_EQ(reply("probe_images", request)["items"][0]["message"], "unexpected image format");
}

// libheif asserts on this file as it decodes it: the run still answers, convert with
// its failure and extract with "unreadable".
TEST_F(HeicFiles, ADecoderThatAbortsIsAFailureReply) {
  const std::string file = dir + "/overlay_input_entry_version.heic";
  const Json converted = convert(file, dir + "/aborted.jpg");
  EXPECT_EQ(converted["ok"], false) << converted;
  EXPECT_EQ(converted["code"], "conversion_failed");
  EXPECT_EQ(converted["message"], "the image decoder crashed (SIGABRT)");
  EXPECT_FALSE(fs::exists(dir + "/aborted.jpg"));
  const Json extracted = reply("extract", Json{{"path", file}});
  EXPECT_EQ(extracted["reason"], "unreadable") << extracted;
  EXPECT_EQ(extracted["pages"], 1);
}

// Each file holds one picture beside its thumbnails, hidden items, alternatives or a
// broken reference: the conversion is of that picture, the primary, and no other.
TEST_F(HeicFiles, ConvertsThePrimaryOfAFileWithOnePicture) {
  const Json reference = convert(dir + "/thumbnail.heic", dir + "/reference.jpg");
  // ASSERT, since every digest below is measured against this answer.
  ASSERT_EQ(reference["ok"], true) << reference;
  for (const char* file : {"hidden_image.heic", "alternatives_alpha.heic", "thumbnail_lost_reference.heic",
                           "thumbnail_of_missing_item.heic", "metadata_of_missing_item.heic"}) {
    const Json answer = convert(dir + "/" + file, dir + "/" + file + ".jpg");
    ASSERT_EQ(answer["ok"], true) << file << answer;
    EXPECT_EQ(answer["source"]["frame_count"], 1) << file;
    EXPECT_EQ(answer["source"]["width"], 64) << file;
    // Equal size would not tell the pictures apart; an equal pixel digest shows that the same
    // picture was decoded from each file.
    EXPECT_EQ(answer["source"]["canonical_pixel_sha256"], reference["source"]["canonical_pixel_sha256"]) << file;
  }
}

// Orientation 6 is a quarter turn: the source is stored 64 wide and 48 high, so its oriented width
// is 48. The output holds the pixels already turned, 48 by 64, and so carries orientation 1; a
// viewer that applied 6 again would turn it twice.
TEST_F(HeicFiles, ConvertsWithOrientationDensityAndProfile) {
  Json rotated = convert(dir + "/orientation_6.heic", dir + "/rotated.jpg");
  ASSERT_EQ(rotated["ok"], true) << rotated;
  EXPECT_EQ(rotated["source"]["encoded_format"], "heic");
  EXPECT_EQ(rotated["source"]["orientation"], 6);
  EXPECT_EQ(rotated["source"]["width"], 64);
  EXPECT_EQ(rotated["source"]["oriented_width"], 48);
  EXPECT_EQ(rotated["output"]["width"], 48);
  EXPECT_EQ(rotated["output"]["height"], 64);
  EXPECT_EQ(rotated["output"]["orientation"], 1);
  EXPECT_EQ(rotated["source"]["icc"]["source"], "embedded");
  EXPECT_EQ(rotated["output"]["icc"], rotated["source"]["icc"]);
  // A separate decoder has to accept the file too, so the result does not rest on the helper's own
  // reading of it. The tool must be on the path.
  EXPECT_EQ(std::system(("djpeg '" + dir + "/rotated.jpg' >/dev/null 2>&1").c_str()), 0);
  // The written JPEG's digest was made with the source's colour transform; inspecting
  // the pair builds its own, and must find the same facts.
  const auto fileDigest = [](const std::string& path) {
    char hex[65] = {};
    FILE* pipe = popen(("sha256sum '" + path + "'").c_str(), "r");
    if (pipe && fread(hex, 1, 64, pipe) != 64) hex[0] = 0;
    if (pipe) pclose(pipe);
    return std::string(hex);
  };
  // Built after the conversion, because the digest and identity of the written JPEG are part of
  // the request.
  Json inspect{{"protocol_version", 1}, {"request_id", requestId}, {"profile", heicProfile},
               {"source_path", dir + "/orientation_6.heic"}, {"output_path", dir + "/rotated.jpg"},
               {"expected_source_sha256", fileDigest(dir + "/orientation_6.heic")},
               {"expected_output_sha256", fileDigest(dir + "/rotated.jpg")},
               {"expected_source_identity", identity(dir + "/orientation_6.heic")},
               {"expected_output_identity", identity(dir + "/rotated.jpg")}, {"limits", limits()}};
  Json inspected = reply("inspect_image", inspect);
  ASSERT_EQ(inspected["ok"], true) << inspected;
  EXPECT_EQ(inspected["source"], rotated["source"]);
  EXPECT_EQ(inspected["output"], rotated["output"]);

  // The two axes differ, 300 across and 150 down, so swapped or merged values would show. Each is
  // a fraction, here over 1.
  Json dense = convert(dir + "/exif_inch.heic", dir + "/dense.jpg");
  ASSERT_EQ(dense["ok"], true) << dense;
  const Json expected{{"unit", "dpi"}, {"x_numerator", 300}, {"x_denominator", 1}, {"y_numerator", 150}, {"y_denominator", 1}};
  EXPECT_EQ(dense["source"]["density"], expected);
  EXPECT_EQ(dense["output"]["density"], expected);
  // Reads the density back from the JFIF header with another tool, which prints bare values one
  // per line in the order asked. If it cannot run, the text stays empty and the comparison fails.
  FILE* pipe = popen(("exiftool -s3 -JFIF:XResolution -JFIF:YResolution -JFIF:ResolutionUnit '" + dir + "/dense.jpg'").c_str(), "r");
  char line[256] = {};
  std::string read;
  while (pipe && fgets(line, sizeof line, pipe)) read += line;
  if (pipe) pclose(pipe);
  EXPECT_EQ(read, "300\n150\ninches\n");

  // A profile that is not a colour profile makes no colour space.
  Json malformed = convert(dir + "/icc.heic", dir + "/icc.jpg");
  EXPECT_EQ(malformed["code"], "unsupported_input");
  EXPECT_EQ(malformed["message"], "malformed_icc");
  // Grayscale HEIC has no RGB profile to carry.
  EXPECT_EQ(convert(dir + "/gray.heic", dir + "/gray.jpg")["message"], "HEIC requires a bounded RGB color profile");
}

// Colour stated only by nclx gets a profile built from its primaries and transfer,
// whatever the matrix and range the planes were coded with; HDR curves are refused, by
// probing as by the conversion. Each file is a fixture with its nclx boxes rewritten: a
// plain image the module reads alone, and a cropped grid that libheif parses.
TEST_F(HeicFiles, ConvertsTheColourItsNclxStates) {
  struct Case {
    const char* file;
    int primaries, transfer, matrix;
    bool fullRange;
    const char* profileSha256;  // nullptr: refused
  } cases[] = {
      // A current phone's SDR photo: BT.601 625-line primaries, BT.709 curve, limited range.
      {"plain.heic", 5, 1, 5, false, "e263fec3c92932024ac3f3cd41d646d976a96b5d76167c2a72ed589841d9c5ae"},
      {"grid.heic", 5, 1, 5, false, "e263fec3c92932024ac3f3cd41d646d976a96b5d76167c2a72ed589841d9c5ae"},
      {"plain.heic", 6, 1, 6, false, "4e6500964dfa88b8726fdda2b150846d63debe0be0987c9adebe8e4aeec791b0"},
      // The same pixels in BT.709: another profile, so another canonical digest.
      {"plain.heic", 1, 1, 5, false, nullptr},
      // Unspecified is the HEIF default, BT.709 with the sRGB curve, as before.
      {"plain.heic", 2, 2, 2, true, "a85a36eff953ab2b0698b0672751e35c33f3b6c7c79a8fb209989c9bb88efcca"},
      // Reserved primaries are no colour statement libheif keeps: the sRGB profile.
      {"plain.heic", 13, 1, 0, true, srgbProfileSha256},
      {"plain.heic", 9, 16, 9, false, nullptr},  // PQ
      {"plain.heic", 9, 18, 9, false, nullptr},  // HLG
      {"grid.heic", 1, 16, 1, false, nullptr},
  };
  std::string bt709Digest;
  std::map<std::string, std::string> digests;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string name = std::string(c.file) + " " + std::to_string(c.primaries) + "/" +
                             std::to_string(c.transfer) + "/" + std::to_string(c.matrix) + (c.fullRange ? " full" : "");
    SCOPED_TRACE(name);
    std::string bytes = readFileText(dir + "/" + c.file);
    const std::string box = "colrnclx";
    int patched = 0;
    for (std::size_t at = bytes.find(box); at != std::string::npos; at = bytes.find(box, at + 1), ++patched) {
      const std::size_t field = at + box.size();
      ASSERT_LE(field + 7, bytes.size());
      bytes[field] = char(c.primaries >> 8), bytes[field + 1] = char(c.primaries);
      bytes[field + 2] = char(c.transfer >> 8), bytes[field + 3] = char(c.transfer);
      bytes[field + 4] = char(c.matrix >> 8), bytes[field + 5] = char(c.matrix);
      bytes[field + 6] = char(c.fullRange ? 0x80 : 0);
    }
    ASSERT_GT(patched, 0);
    const std::string input = dir + "/nclx-" + std::to_string(i) + ".heic";
    std::ofstream(input, std::ios::binary) << bytes;
    const Json probed = probe(input);
    const Json converted = convert(input, input + ".jpg");
    const bool bt709 = c.primaries == 1 && c.transfer == 1;
    if (!c.profileSha256 && !bt709) {
      EXPECT_EQ(probed["code"], "unsupported_input") << probed;
      EXPECT_EQ(probed["message"], "HEIC requires a bounded RGB color profile");
      EXPECT_EQ(converted["code"], "unsupported_input") << converted;
      EXPECT_EQ(converted["message"], "HEIC requires a bounded RGB color profile");
      EXPECT_FALSE(fs::exists(input + ".jpg"));
      continue;
    }
    EXPECT_EQ(probed["ok"], true) << probed;
    ASSERT_EQ(converted["ok"], true) << converted;
    if (c.profileSha256) {
      EXPECT_EQ(converted["source"]["icc"]["sha256"], c.profileSha256);
    }
    EXPECT_EQ(converted["source"]["icc"]["source"], "embedded");
    EXPECT_EQ(converted["output"]["icc"], converted["source"]["icc"]);
    digests[name] = converted["source"]["canonical_pixel_sha256"];
    if (bt709) bt709Digest = digests[name];
  }
  // The digest goes through the built profile: the same planes under BT.709 primaries
  // digest otherwise, and the plain image and the grid (the same pixels) alike.
  ASSERT_FALSE(bt709Digest.empty());
  EXPECT_NE(digests["plain.heic 5/1/5"], bt709Digest);
  EXPECT_NE(digests["plain.heic 5/1/5"], digests["plain.heic 6/1/6"]);
}

TEST_F(HeicFiles, RealCameraFiles) {
  if (!fs::exists(samples / "ph_arrow.heic")) GTEST_SKIP() << "no camera samples here";
  struct Case {
    const char* file;
    std::string message;  // "" when it converts
  } cases[] = {
      {"ph_arrow.heic", ""},
      {"nokia_grid_960x640.heic", ""},
      {"ph_RGB_8__29x100.heif", ""},
      {"ph_pug.heic", "HDR photo; converting would drop its HDR data."},
      {"ph_aux_YCbCr.heic", "HDR photo; converting would drop its HDR data."},
      {"libheif_colors-with-alpha.heic", "only opaque 8-bit component images are supported"},
  };
  for (const auto& c : cases) {
    const std::string copy = dir + "/sample-" + c.file;
    fs::copy_file(samples / c.file, copy, fs::copy_options::overwrite_existing);
    Json answer = convert(copy, copy + ".jpg");
    const Json probed = probe(copy);
    if (c.message.empty()) {
      EXPECT_EQ(answer["ok"], true) << c.file << answer;
      EXPECT_EQ(probed["ok"], true) << c.file << probed;
    } else {
      EXPECT_EQ(answer["message"], c.message) << c.file;
      EXPECT_EQ(probed["message"], c.message) << c.file;
    }
  }
  // No colour box at all: the sRGB profile.
  Json nokia = convert(dir + "/sample-nokia_grid_960x640.heic", dir + "/nokia-again.jpg");
  ASSERT_EQ(nokia["ok"], true);
  EXPECT_EQ(nokia["source"]["icc"]["sha256"], srgbProfileSha256);
  // The phone photo: a grid with irot 270 and a profile stored on its tiles only.
  Json arrow = convert(dir + "/sample-ph_arrow.heic", dir + "/arrow-again.jpg");
  ASSERT_EQ(arrow["ok"], true);
  EXPECT_EQ(arrow["source"]["icc"]["bytes"], 548);
  EXPECT_EQ(arrow["output"]["oriented_width"], arrow["source"]["oriented_width"]);
  EXPECT_EQ(arrow["source"]["width"].get<int>() * arrow["source"]["height"].get<int>(), 4032 * 3024);

  // Ultra HDR and Apple gain-map JPEGs are refused for their HDR data.
  Json probe{{"protocol_version", 1}, {"request_id", requestId}, {"profile", "jpeg-to-png/oriented-rgb/v1"},
             {"items", {{{"path", (samples / "pixel6pro_ultrahdr_01.jpg").string()}, {"to", "png"}},
                        {{"path", (samples / "uhdr_apple_gainmap_new.jpg").string()}, {"to", "png"}}}},
             {"limits", limits()}};
  Json probed = reply("probe_images", probe);
  for (const Json& item : probed["items"]) EXPECT_EQ(item["message"], "HDR photo; converting would drop its HDR data.") << item;
}

}  // namespace
