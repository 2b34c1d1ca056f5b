// End to end: "convert_image" and "inspect_image" on generated files, with the
// outputs read back by independent tools.
#include <lcms2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include "image_fixtures.h"
#include "image_request.h"
#include "read_file.h"
#include "run_helper.h"

namespace {

using Json = nlohmann::json;
using fixtures::Bytes;
namespace fs = std::filesystem;
using image_request::sha256Hex;

using image_request::identity;
using image_request::requestId;
const char* pngProfile = "jpeg-to-png/oriented-rgb/v1";
// No test here completes a conversion under this profile; it serves requests that must be refused.
const char* jpegProfile = "heic-to-jpeg/oriented-opaque-quality90/v1";

// Every request starts from these limits; a test that needs a tight one overwrites that field in
// its own request.
Json limits() { return image_request::roomyLimits(); }

// Returns only what the command writes to standard output. The exit status is dropped, so a caller
// that needs it has the shell print it, and a pipe that cannot be opened gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  // The end of the stream shows only after a read has met it, so the last pass may append zero
  // bytes.
  while (pipe && !feof(pipe)) {
    std::size_t got = fread(buffer, 1, sizeof buffer, pipe);
    out.append(buffer, got);
  }
  if (pipe) pclose(pipe);
  return out;
}

// Pixels as libjpeg decodes them (RGB or gray), to move by hand in the test.
struct Pixels {
  int width = 0, height = 0, components = 0;
  // Rows are packed: pixel (x, y) starts at (y * width + x) * components.
  Bytes samples;
};

// libjpeg's standard error handler ends the process on a fatal error, so this takes only streams
// that are known to decode.
Pixels decodeJpegFile(const Bytes& jpeg) {
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  // The output colour space has to be chosen after the header is read and before decompression
  // starts. A one-component file stays gray; the others come out as RGB.
  info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  // The output size and component count are settled by jpeg_start_decompress, so they are read
  // only from here on.
  Pixels p{static_cast<int>(info.output_width), static_cast<int>(info.output_height), info.output_components, {}};
  p.samples.resize(static_cast<std::size_t>(p.width * p.height * p.components));
  while (info.output_scanline < info.output_height) {
    // jpeg_read_scanlines advances output_scanline, which moves both the loop and the row's start.
    // For 7 RGB pixels a row is 21 bytes, so scanline 2 starts at byte 42.
    JSAMPROW row = p.samples.data() + info.output_scanline * static_cast<std::size_t>(p.width * p.components);
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return p;
}

Pixels decodePngFile(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  const bool gray = !(image.format & PNG_FORMAT_FLAG_COLOR);
  // Setting the format between the begin and finish calls selects 8-bit gray or RGB output.
  // PNG_IMAGE_SIZE below depends on it, so the buffer must be sized afterwards.
  image.format = gray ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  Pixels p{static_cast<int>(image.width), static_cast<int>(image.height), gray ? 1 : 3, {}};
  p.samples.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for packed rows, the layout that Pixels and the comparisons expect.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, p.samples.data(), 0, nullptr));
  return p;
}

// Where the stored pixel (x, y) lands, written out independently of the helper.
Pixels orientByHand(const Pixels& in, int orientation) {
  // Orientations 5 to 8 exchange the axes: a stored 7 x 5 picture becomes 5 x 7.
  const bool swap = orientation >= 5;
  Pixels out{swap ? in.height : in.width, swap ? in.width : in.height, in.components, {}};
  out.samples.resize(in.samples.size());
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) {
      // (dx, dy) is the target of stored pixel (x, y), and orientation 1 leaves it alone. With W =
      // 7, H = 5 and orientation 6, (0, 0) goes to (4, 0), the top right corner, and (6, 4) goes
      // to (0, 6), the bottom left one.
      int dx = x, dy = y;
      const int W = in.width, H = in.height;
      if (orientation == 2) dx = W - 1 - x;
      if (orientation == 3) { dx = W - 1 - x; dy = H - 1 - y; }
      if (orientation == 4) dy = H - 1 - y;
      if (orientation == 5) { dx = y; dy = x; }
      if (orientation == 6) { dx = H - 1 - y; dy = x; }
      if (orientation == 7) { dx = H - 1 - y; dy = W - 1 - x; }
      if (orientation == 8) { dx = y; dy = W - 1 - x; }
      // The target offset counts rows of out.width and the source offset rows of in.width; the two
      // differ once the axes are exchanged.
      for (int c = 0; c < in.components; ++c)
        out.samples[static_cast<std::size_t>((dy * out.width + dx) * in.components + c)] =
            in.samples[static_cast<std::size_t>((y * in.width + x) * in.components + c)];
    }
  return out;
}

// Takes over the profile and closes it, so a caller must not use the handle afterwards.
Bytes saveProfile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  // With a null buffer lcms2 only reports the size needed; the second call fills the buffer made
  // from it.
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// A valid RGB profile, padded with a large text tag when `large` (several APP2 chunks).
Bytes rgbProfile(bool large) {
  // A JPEG segment's length field has 16 bits, so at most 65535 bytes fit. The 150000 characters
  // of the large text need at least three segments even at one byte each.
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", large ? std::string(150000, 'k').c_str() : "test profile");
  cmsWriteTag(profile, cmsSigCopyrightTag, text);
  // The profile keeps its own copy of the tag, so the text is freed here, before the profile is
  // saved.
  cmsMLUfree(text);
  return saveProfile(profile);
}

// A gamma 2.2 curve on the D50 white point. The profile holds its own copy of the curve, which can
// therefore be freed before saving.
Bytes grayProfile() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return saveProfile(profile);
}

// Gives each test a directory of its own. Requests go to the helper as JSON, and the files it
// leaves behind are then read with libpng, exiftool or pngcheck rather than taken on its word.
class Conversions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run in parallel processes out of
    // each other's directory.
    dir = (fs::temp_directory_path() / ("korvane-convert-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    // A run that ended before TearDown may have left a directory under a process id that is now in
    // use again.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string file(const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name;
    fixtures::writeFile(path, bytes);
    return path;
  }

  // Both identities are read while the request is built, so the input and the output's parent must
  // be in place by then. A test that swaps a file afterwards thereby sends the identity of the
  // earlier one.
  Json convertRequest(const std::string& input, const std::string& output, const char* profile = pngProfile) {
    return Json{{"protocol_version", 1},
                {"request_id", requestId},
                {"profile", profile},
                {"input_path", input},
                {"output_path", output},
                {"expected_input_identity", identity(input)},
                {"expected_output_parent_identity", identity(fs::path(output).parent_path().string())},
                {"limits", limits()}};
  }

  // Runs a command and checks the invariants of every run.
  Json reply(const std::string& command, const Json& request) {
    // A refusal is an ordinary reply: the helper still exits with 0 and keeps standard error
    // empty, and the JSON alone carries the code and message. Tests of failures can therefore use
    // this method too.
    HelperRun result = runHelper({command}, {.bytes = request.dump()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    return Json::parse(result.out);
  }

  std::string dir;
};

// One JPEG is encoded once and only its Exif segment changes, so all eight inputs hold the same
// stored pixels. The unequal sides, 7 and 5, make a missed exchange of axes show in the size as
// well as in the samples.
TEST_F(Conversions, EveryOrientationMovesPixelsExactly) {
  const Bytes base = fixtures::encodeJpeg(7, 5, fixtures::distinctPixels(7, 5, 3), {.quality = 100});
  // JPEG loses detail even at quality 100, so the reference is what libjpeg decodes from the file,
  // not the pixels that were handed to the encoder.
  const Pixels stored = decodeJpegFile(base);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string input = file("o" + std::to_string(orientation) + ".jpg",
                                   fixtures::withSegmentsAfterSOI(base, {fixtures::exifSegment(orientation)}));
    const std::string output = dir + "/o" + std::to_string(orientation) + ".png";
    Json answer = reply("convert_image", convertRequest(input, output));
    ASSERT_EQ(answer["ok"], true) << answer;
    const Pixels expected = orientByHand(stored, orientation);
    const Pixels actual = decodePngFile(output);
    EXPECT_EQ(actual.width, expected.width) << orientation;
    EXPECT_EQ(actual.height, expected.height) << orientation;
    EXPECT_EQ(actual.samples, expected.samples) << orientation;
    EXPECT_EQ(answer["source"]["orientation"], orientation);
    EXPECT_EQ(answer["source"]["oriented_width"], expected.width);
    // The turn is carried out on the pixels, so the output must report 1; any other value would
    // make a viewer turn it again.
    EXPECT_EQ(answer["output"]["orientation"], 1);
    EXPECT_EQ(answer["output"]["width"], expected.width);
    // The digests agree for turned pictures too, so the source's digest describes its pixels after
    // orientation, not in their stored order.
    EXPECT_EQ(answer["source"]["canonical_pixel_sha256"], answer["output"]["canonical_pixel_sha256"]);
    EXPECT_EQ(answer["created_identity"], identity(output));
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    // Reading the umask means setting it; the next line restores it before another file is made.
    const mode_t mask = umask(0);
    umask(mask);
    // The output is private to its owner, less whatever the umask takes away: a umask of 022
    // leaves 0600 unchanged.
    EXPECT_EQ(status.st_mode & 0777, 0600u & ~mask) << std::oct << status.st_mode;
    // run() gives back output only, so pngcheck is silenced and the shell prints its exit status,
    // without a line break, for the comparison with "0".
    EXPECT_EQ(run("pngcheck -q '" + output + "' >/dev/null 2>&1; echo -n $?"), "0") << orientation;
  }
}

TEST_F(Conversions, UntaggedRgbGetsTheFixedSrgbProfile) {
  const std::string input = file("plain.jpg", fixtures::encodeJpeg(16, 8, fixtures::distinctPixels(16, 8, 3)));
  const std::string output = dir + "/plain.png";
  Json answer = reply("convert_image", convertRequest(input, output));
  ASSERT_EQ(answer["ok"], true) << answer;
  // Without a profile there are no bytes to hash, so the digest is null and not the digest of
  // nothing.
  EXPECT_EQ(answer["source"]["icc"], (Json{{"source", "missing"}, {"sha256", nullptr}, {"bytes", 0}}));
  EXPECT_EQ(answer["output"]["icc"]["source"], "explicit_srgb");
  // exiftool takes the profile out of the PNG, so the reported digest and length are checked
  // against the bytes really in the file.
  const std::string extracted = run("exiftool -b -ICC_Profile '" + output + "'");
  const Bytes written(extracted.begin(), extracted.end());
  EXPECT_EQ(answer["output"]["icc"]["sha256"], sha256Hex(written));
  EXPECT_EQ(answer["output"]["icc"]["bytes"], written.size());
  // The stand-in profile is the same bytes on every run and machine.
  EXPECT_EQ(answer["output"]["icc"]["sha256"], "f10bd6d2a2f22980031063e8d09a495818ba7518adc272bee2a490ae49c4fc74");
  // The fixture was given no density options, and the output reports none instead of filling in a
  // default.
  EXPECT_EQ(answer["output"]["density"], nullptr);

  // Inspecting the pair proves both files and relabels the output profile again.
  const Bytes sourceBytes = readFile(input), outputBytes = readFile(output);
  // An inspection names both files and pins each by digest as well as by identity, so the values
  // are taken from the files as they are now.
  Json inspect{{"protocol_version", 1}, {"request_id", requestId}, {"profile", pngProfile},
               {"source_path", input}, {"output_path", output},
               {"expected_source_sha256", sha256Hex(sourceBytes)}, {"expected_output_sha256", sha256Hex(outputBytes)},
               {"expected_source_identity", identity(input)}, {"expected_output_identity", identity(output)},
               {"limits", limits()}};
  Json inspected = reply("inspect_image", inspect);
  ASSERT_EQ(inspected["ok"], true) << inspected;
  // Whole objects are compared: the size, profile label, density and pixel digest that inspection
  // finds must equal what the conversion reported.
  EXPECT_EQ(inspected["source"], answer["source"]);
  EXPECT_EQ(inspected["output"], answer["output"]);
  EXPECT_EQ(inspected["observed_output_sha256"], sha256Hex(outputBytes));

  // The length is still that of a SHA-256 in hex, so the request gets as far as the comparison of
  // digests and fails there, as the message shows.
  inspect["expected_output_sha256"] = std::string(64, '0');
  Json mismatch = reply("inspect_image", inspect);
  EXPECT_EQ(mismatch["code"], "inspection_failed");
  EXPECT_EQ(mismatch["message"], "inspected bytes do not match the expected digests");
}

// The canonical digest computed here from the written PNG's pixels: SHA-256 of the size
// and of every pixel taken into the fixed sRGB profile by lcms2 (or as stored when the
// profile is that one), alpha 255. The picture spans several of the digest's bands and
// has an odd width, so a row converted to the wrong place or twice shows.
TEST_F(Conversions, CanonicalDigestIsTheSrgbPixelsHashed) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE p3{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  // lcms2's parametric type 4 takes g, a, b, c, d in this order: (a * x + b)^g from d upwards and
  // c * x below it. At x = 1 the base is (1 + 0.055) / 1.055 = 1, so white stays 1.
  const cmsFloat64Number srgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
  // The three channels share one curve object, which is therefore freed once, after the profile
  // has been built from it.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  const Bytes wideGamut = saveProfile(cmsCreateRGBProfile(&d65, &p3, curves));
  cmsFreeToneCurve(curve);
  const int width = 37, height = 300;
  struct Case {
    const char* name;
    int components;
    Bytes profile;  // empty: untagged
  } cases[] = {{"untagged", 3, {}}, {"wide-gamut", 3, wideGamut}, {"gray", 1, grayProfile()}};
  // Holds the fixed sRGB profile as the untagged case's output carries it. The later cases convert
  // into it, so the untagged case must stay first in the list.
  Bytes srgb;
  for (const auto& c : cases) {
    Bytes jpeg = fixtures::encodeJpeg(width, height, fixtures::distinctPixels(width, height, c.components),
                                      {.components = c.components});
    if (!c.profile.empty()) jpeg = fixtures::withSegmentsAfterSOI(jpeg, fixtures::iccSegments(c.profile));
    const std::string output = dir + "/" + c.name + ".png";
    Json answer = reply("convert_image", convertRequest(file(std::string(c.name) + ".jpg", jpeg), output));
    ASSERT_EQ(answer["ok"], true) << c.name << answer;
    if (c.profile.empty()) {
      const std::string extracted = run("exiftool -b -ICC_Profile '" + output + "'");
      srgb.assign(extracted.begin(), extracted.end());
    }
    // Stops here when exiftool is not installed or finds no profile; the conversions below would
    // have no target.
    ASSERT_FALSE(srgb.empty());
    const Pixels pixels = decodePngFile(output);
    ASSERT_EQ(pixels.components, c.components);
    const std::size_t count = static_cast<std::size_t>(width) * height;
    Bytes rgb(count * 3);
    if (c.profile.empty()) {
      // An untagged picture's output already carries the fixed profile, so its samples are hashed
      // as they stand, without a transform that might round them.
      rgb = pixels.samples;
    } else {
      cmsHPROFILE from = cmsOpenProfileFromMem(c.profile.data(), static_cast<cmsUInt32Number>(c.profile.size()));
      cmsHPROFILE to = cmsOpenProfileFromMem(srgb.data(), static_cast<cmsUInt32Number>(srgb.size()));
      // Gray comes out as three channels as well, so the hashed message has the same layout in
      // every case. Intent and flags affect the rounding, and one differing sample changes the
      // digest.
      cmsHTRANSFORM transform = cmsCreateTransform(from, c.components == 1 ? TYPE_GRAY_8 : TYPE_RGB_8, to, TYPE_RGB_8,
                                                   INTENT_PERCEPTUAL, 0);
      ASSERT_NE(transform, nullptr) << c.name;
      // lcms2 counts pixels here, not bytes: 37 * 300 = 11100, which fills 33300 bytes of rgb.
      cmsDoTransform(transform, pixels.samples.data(), rgb.data(), static_cast<cmsUInt32Number>(count));
      cmsDeleteTransform(transform);
      cmsCloseProfile(from);
      cmsCloseProfile(to);
    }
    // The message opens with 16 bytes for the size, then has 4 bytes per pixel: 16 + 4 * 11100 =
    // 44416 bytes in all.
    Bytes message(16, 0);
    for (int i = 0; i < 8; ++i) {
      // Width and height are written as 64-bit numbers, highest byte first. Width 37 puts 0x25 in
      // byte 7; height 300 is 0x012C, so byte 14 is 0x01 and byte 15 is 0x2C.
      message[7 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(width) >> (8 * i));
      message[15 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(height) >> (8 * i));
    }
    for (std::size_t i = 0; i < count; ++i) {
      message.insert(message.end(), rgb.begin() + static_cast<long>(i * 3), rgb.begin() + static_cast<long>(i * 3 + 3));
      // The pictures have no transparency, yet the digest counts an opaque alpha byte after each
      // RGB triple.
      message.push_back(255);
    }
    EXPECT_EQ(answer["source"]["canonical_pixel_sha256"], sha256Hex(message)) << c.name;
    // Both sides are held to the digest computed here; comparing them only with each other would
    // miss an error they share.
    EXPECT_EQ(answer["output"]["canonical_pixel_sha256"], sha256Hex(message)) << c.name;
  }
}

// An embedded profile must arrive in the PNG unchanged, whether it fitted one JPEG segment or had
// to be joined from several.
TEST_F(Conversions, ProfilesTravelByteForByte) {
  struct Case {
    const char* name;
    int components;
    Bytes profile;
  } cases[] = {
      {"small", 3, rgbProfile(false)},
      {"multi-chunk", 3, rgbProfile(true)},
      {"gray", 1, grayProfile()},
  };
  for (const auto& c : cases) {
    // Guards the fixtures: had lcms2 failed to save a profile, an empty one could match an empty
    // result below.
    ASSERT_GT(c.profile.size(), 100u);
    Bytes jpeg = fixtures::encodeJpeg(9, 6, fixtures::distinctPixels(9, 6, c.components), {.components = c.components});
    const std::string input = file(std::string(c.name) + ".jpg", fixtures::withSegmentsAfterSOI(jpeg, fixtures::iccSegments(c.profile)));
    const std::string output = dir + "/" + c.name + ".png";
    Json answer = reply("convert_image", convertRequest(input, output));
    ASSERT_EQ(answer["ok"], true) << c.name << answer;
    EXPECT_EQ(answer["source"]["icc"], (Json{{"source", "embedded"}, {"sha256", sha256Hex(c.profile)}, {"bytes", c.profile.size()}}));
    // Source and output share one description, the "embedded" label included, since the profile is
    // passed on and not replaced.
    EXPECT_EQ(answer["output"]["icc"], answer["source"]["icc"]);
    EXPECT_EQ(answer["output"]["color_model"], c.components == 1 ? "gray" : "rgb");
    const std::string extracted = run("exiftool -b -ICC_Profile '" + output + "'");
    EXPECT_EQ(Bytes(extracted.begin(), extracted.end()), c.profile) << c.name;
  }
  // Grayscale without a profile has no faithful colour meaning.
  const std::string gray = file("gray.jpg", fixtures::encodeJpeg(4, 4, fixtures::distinctPixels(4, 4, 1), {.components = 1}));
  // Untagged RGB falls back to the fixed sRGB profile; untagged gray has no such fallback and is
  // refused before an output appears.
  Json refused = reply("convert_image", convertRequest(gray, dir + "/gray-out.png"));
  EXPECT_EQ(refused["code"], "unsupported_input");
  EXPECT_EQ(refused["message"], "unprofiled_grayscale");
  EXPECT_FALSE(fs::exists(dir + "/gray-out.png"));
}

TEST_F(Conversions, DensityFollowsTheOrientation) {
  // PNG stores whole pixels per metre, so the expected fractions are the rounded value turned back
  // into dots per inch. 72 / 0.0254 = 2834.6 becomes 2835, and 2835 * 0.0254 = 72.009 =
  // 72009/1000. Likewise 300 gives 11811 and 1499997/5000, and 96 gives 3780 and 24003/250.
  // Orientation 8 exchanges the axes, so the 96 stored as vertical is expected in x.
  struct Case {
    int orientation;
    fixtures::JpegOptions options;
    Json x;  // {numerator, denominator} of the output's horizontal density
    Json y;
    int ppmX;  // pHYs pixels per metre as exiftool reads the output
    int ppmY;
  } cases[] = {
      {1, {.densityUnit = 1, .xDensity = 72, .yDensity = 72}, {72009, 1000}, {72009, 1000}, 2835, 2835},
      {1, {.densityUnit = 1, .xDensity = 300, .yDensity = 300}, {1499997, 5000}, {1499997, 5000}, 11811, 11811},
      {8, {.densityUnit = 1, .xDensity = 72, .yDensity = 96}, {24003, 250}, {72009, 1000}, 3780, 2835},
  };
  for (const auto& c : cases) {
    Bytes jpeg = fixtures::encodeJpeg(6, 4, fixtures::distinctPixels(6, 4, 3), c.options);
    // Both densities and the orientation go into the name, so that no case meets another's output,
    // which would be refused as already existing.
    const std::string name = "d" + std::to_string(c.options.xDensity) + "-" + std::to_string(c.options.yDensity) + "-" +
                             std::to_string(c.orientation);
    const std::string input = file(name + ".jpg", fixtures::withSegmentsAfterSOI(jpeg, {fixtures::exifSegment(c.orientation)}));
    const std::string output = dir + "/" + name + ".png";
    Json answer = reply("convert_image", convertRequest(input, output));
    ASSERT_EQ(answer["ok"], true) << answer;
    const Json density = answer["output"]["density"];
    EXPECT_EQ(Json::array({density["x_numerator"], density["x_denominator"]}), c.x) << name;
    EXPECT_EQ(Json::array({density["y_numerator"], density["y_denominator"]}), c.y) << name;
    // The source is described by the same rounded and turned values, not by the numbers in its
    // JFIF header.
    EXPECT_EQ(answer["source"]["density"], density);
    const std::string read = run("exiftool -s3 -n -PixelsPerUnitX -PixelsPerUnitY '" + output + "'");
    // The zeros remain when exiftool prints nothing, so a PNG without a density fails the
    // comparisons below.
    int ex = 0, ey = 0;
    std::istringstream(read) >> ex >> ey;
    EXPECT_EQ(ex, c.ppmX) << read;
    EXPECT_EQ(ey, c.ppmY) << read;
  }
}

// libjpeg and libpng fill what they cannot decode and only warn; a conversion must
// refuse such a source instead of proving a grey-filled copy exact.
TEST_F(Conversions, DamagedSourcesAreRefused) {
  const Bytes rgb = fixtures::distinctPixels(64, 48, 3);
  const Bytes jpeg = fixtures::encodeJpeg(64, 48, rgb, {.quality = 90});
  const Bytes progressive = fixtures::encodeJpeg(64, 48, rgb, {.quality = 90, .progressive = true});
  const auto cut = [](const Bytes& bytes, double share) {
    // Keeps the leading share of the file: the headers survive and the loss falls in the picture
    // data.
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(static_cast<double>(bytes.size()) * share));
  };
  // The end marker is the last two bytes of the file, so nothing of the scan is removed.
  const auto withoutEnd = [](const Bytes& bytes) { return Bytes(bytes.begin(), bytes.end() - 2); };
  // Entropy-coded bytes overwritten in the middle of the scan.
  const auto scrambled = [](Bytes bytes, std::uint8_t value) {
    const std::size_t middle = bytes.size() * 2 / 3;
    // The value used below is 0xA5. Without an 0xFF among them the 24 bytes form no marker, so the
    // damage lies in the coded data alone.
    for (std::size_t i = middle; i < middle + 24; ++i) bytes[i] = value;
    return bytes;
  };
  // A restart marker where the scan has none.
  const auto strayMarker = [](Bytes bytes) {
    const std::size_t middle = bytes.size() / 2;
    bytes[middle] = 0xFF;
    // 0xD0 to 0xD7 are the restart markers, so 0xFF 0xD3 is a valid marker in a place where the
    // decoder expects none.
    bytes[middle + 1] = 0xD3;
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool converts;
  };
  const Case cases[] = {
      {"whole", jpeg, true},
      {"cut at 50%", cut(jpeg, 0.5), false},
      {"cut at 70%", cut(jpeg, 0.7), false},
      {"cut at 90%", cut(jpeg, 0.9), false},
      {"scan bytes overwritten", scrambled(jpeg, 0xA5), false},
      {"a stray marker in the scan", strayMarker(jpeg), false},
      // Every pixel is there; only the final marker is missing, as some cameras write.
      {"one scan without EOI", withoutEnd(jpeg), true},
      // Later scans could be missing without a trace: refused.
      {"progressive without EOI", withoutEnd(progressive), false},
      {"progressive cut at 90%", cut(progressive, 0.9), false},
  };
  for (const Case& c : cases) {
    // The case names, blanks and percent signs included, serve as file names; they travel inside
    // the JSON request and never through a shell.
    const std::string input = file(std::string(c.name) + ".jpg", c.bytes);
    const std::string output = dir + "/" + c.name + ".png";
    const Json answer = reply("convert_image", convertRequest(input, output));
    if (c.converts) {
      EXPECT_EQ(answer["ok"], true) << c.name << answer;
      continue;
    }
    EXPECT_EQ(answer["ok"], false) << c.name;
    // Damage is told apart from a kind of file that is not supported, which is answered with
    // unsupported_input.
    EXPECT_EQ(answer["code"], "conversion_failed") << c.name;
    EXPECT_EQ(answer["message"], "the image data is damaged: the decoder found truncated or corrupt data") << c.name;
    EXPECT_FALSE(fs::exists(output)) << c.name;
  }
}

// Stray bytes between two segments: probing reads the header as the decoder does and
// passes the file (image_cli_test), but the profile's segment walk takes only markers.
TEST_F(Conversions, StrayBytesBeforeASegmentAreAnInvalidMarker) {
  const Bytes jpeg = fixtures::withBytesBeforeMarker(
      fixtures::encodeJpeg(20, 10, fixtures::distinctPixels(20, 10, 3)), 0xDB, {0x00, 0x00});
  const std::string output = dir + "/stray.png";
  // The code is the same as for damaged picture data, but the message differs: the refusal comes
  // from reading the markers, not from decoding.
  const Json answer = reply("convert_image", convertRequest(file("stray.jpg", jpeg), output));
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_EQ(answer["code"], "conversion_failed");
  EXPECT_EQ(answer["message"], "invalid JPEG marker");
  EXPECT_FALSE(fs::exists(output));
}

// A PNG output that no longer matches its checksums is not inspected as intact.
TEST_F(Conversions, DamagedPngOutputFailsInspection) {
  const std::string input = file("in.jpg", fixtures::encodeJpeg(16, 16, fixtures::distinctPixels(16, 16, 3)));
  const std::string output = dir + "/out.png";
  const Json converted = reply("convert_image", convertRequest(input, output));
  ASSERT_EQ(converted["ok"], true) << converted;
  Bytes png = readFile(output);
  const auto idat = std::search(png.begin(), png.end(), std::begin("IDAT"), std::end("IDAT") - 1);
  ASSERT_NE(idat, png.end());
  *(idat + 6) ^= 0x01;  // a bit of the compressed data: the chunk CRC no longer matches
  // The damaged bytes go into a new file at the same path, so its identity has to be read again
  // for the request below.
  fs::remove(output);
  fixtures::writeFile(output, png);
  // Digest and identity are those of the damaged file, so both of these checks pass and only the
  // decoding of the PNG can refuse it.
  Json request{{"protocol_version", 1},
               {"request_id", requestId},
               {"profile", pngProfile},
               {"source_path", input},
               {"output_path", output},
               {"expected_source_sha256", sha256Hex(readFile(input))},
               {"expected_output_sha256", sha256Hex(png)},
               {"expected_source_identity", identity(input)},
               {"expected_output_identity", identity(output)},
               {"limits", limits()}};
  const Json answer = reply("inspect_image", request);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["code"], "inspection_failed");
  EXPECT_EQ(answer["message"], "the image data is damaged: the decoder found truncated or corrupt data");
}

// An installation without the colour module, or with a damaged one, says so, and never
// blames the user's file. Without the deflate module PNG is still written, exactly, by
// the slower deflate.
TEST_F(Conversions, MissingModules) {
  // The built modules lie next to the helper, and a copied helper finds its modules in its own
  // folder in the same way.
  const fs::path built = fs::path(helperPath()).parent_path();
  const std::string input = file("tagged.jpg", fixtures::withSegmentsAfterSOI(
                                                   fixtures::encodeJpeg(8, 8, fixtures::distinctPixels(8, 8, 3)),
                                                   fixtures::iccSegments(rgbProfile(false))));
  // One module is taken away at a time, and the colour module is also left in place but cut short,
  // since a file that exists may still fail to load.
  for (const auto& [missing, damaged] : {std::pair<std::string, bool>{"korvane-color.so", false},
                                         {"korvane-color.so", true}, {"korvane-deflate.so", false}}) {
    SCOPED_TRACE(missing + (damaged ? " cut short" : " absent"));
    // Each case installs into a folder of its own, so no module is left over from the case before.
    const fs::path installed = fs::path(dir) / ("bin-" + missing + (damaged ? "-damaged" : ""));
    fs::create_directories(installed);
    fs::copy_file(helperPath(), installed / "korvane-content-helper");
    // Every module except the one under test is copied, so a failure can be traced to that one
    // alone.
    for (const char* module : {"korvane-heif.so", "korvane-pdf.so", "korvane-ocr.so", "korvane-model.so",
                               "korvane-color.so", "korvane-deflate.so", "korvane-raster.so"})
      if (module != missing) fs::copy_file(built / module, installed / module);
    if (damaged) {
      fs::copy_file(built / missing, installed / missing);
      fs::resize_file(installed / missing, 4096);  // headers, none of the code
    }
    const std::string helper = (installed / "korvane-content-helper").string();
    // Hides the shell function of the same name within this loop: it runs the copied helper and
    // holds it to the same rules as reply(), status 0 and nothing on standard error.
    const auto run = [&](const char* command, const Json& request) {
      const HelperRun result = runHelperAt(helper, {command}, {.bytes = request.dump()});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      return Json::parse(result.out);
    };
    // Availability is asked without any file, so its answer must show the gap before a conversion
    // is tried.
    const Json available =
        run("image_availability", Json{{"protocol_version", 1}, {"request_id", requestId}, {"profile", pngProfile}});
    const std::string output = installed.string() + "/tagged.png";
    const Json converted = run("convert_image", convertRequest(input, output));
    // The deflate module is optional: availability stays ok, and equal pixel digests show that the
    // PNG written without it is still exact.
    if (missing == "korvane-deflate.so") {
      EXPECT_EQ(available["ok"], true);
      EXPECT_EQ(converted["ok"], true) << converted.dump();
      EXPECT_EQ(converted["output"]["canonical_pixel_sha256"], converted["source"]["canonical_pixel_sha256"]);
      continue;
    }
    EXPECT_EQ(available["code"], "conversion_failed");
    EXPECT_EQ(available["message"],
              "ImageIO JPEG/HEIC decoders or PNG/JPEG encoders are unavailable: " + missing + " cannot be loaded");
    // Both commands use the same code and name the module, but a conversion words it as a fault of
    // the installation. The input is a sound, tagged JPEG, so nothing in it could explain the
    // refusal.
    EXPECT_EQ(converted["code"], "conversion_failed");
    EXPECT_EQ(converted["message"], "the installation is incomplete: " + missing + " cannot be loaded");
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(Conversions, RequestChecksComeFirst) {
  // A sound input, so that each refusal below can come only from the request itself.
  const std::string input = file("in.jpg", fixtures::encodeJpeg(4, 4, fixtures::distinctPixels(4, 4, 3)));
  struct Case {
    std::string output;
    const char* profile;
    std::string message;
  } cases[] = {
      {dir + "/out.jpg", pngProfile, "profile and output pair disagree"},
      {dir + "/out.JPG", jpegProfile, "profile and output pair disagree"},
      {dir + "/out.jpeg", pngProfile, "unsupported image format pair"},
      {dir + "/out.PNG", pngProfile, "unsupported image format pair"},
      {input, jpegProfile, "input_path and output_path must differ"},
  };
  // The paths and the profile are judged together: out.jpg is refused under the PNG profile, while
  // endings such as .jpeg and .PNG belong to no supported pair at all.
  for (const auto& c : cases) {
    Json answer = reply("convert_image", convertRequest(input, c.output, c.profile));
    EXPECT_EQ(answer["code"], "invalid_request") << c.output;
    EXPECT_EQ(answer["message"], c.message) << c.output;
  }
  Json malformed = convertRequest(input, input, jpegProfile);
  // This request also names one path as both input and output, which the last case above reports.
  // The answer names the negative device instead, so the fields are checked before the paths are
  // compared.
  malformed["expected_input_identity"] = Json{{"device", -1}, {"inode", 1}};
  EXPECT_EQ(reply("convert_image", malformed)["message"], "expected_input_identity.device must be an unsigned integer");
}

// A conversion killed while its output is open (as a caller that gives up would) leaves
// nothing at output_path, or the complete file; the caller's retry then converts.
TEST_F(Conversions, AKilledConversionLeavesNoCutFile) {
  // Noise, so that the PNG is large and its write takes a while.
  std::mt19937 noise(7);
  // 3000 * 2000 * 3 = 18 million samples. The fixed seed makes them the same on every run.
  Bytes samples(3000 * 2000 * 3);
  for (std::uint8_t& sample : samples) sample = static_cast<std::uint8_t>(noise());
  const std::string input = file("noise.jpg", fixtures::encodeJpeg(3000, 2000, samples));
  // The reference goes into another folder, so that "out" holds nothing but what the killed
  // conversion leaves.
  fs::create_directory(dir + "/first");
  fs::create_directory(dir + "/out");
  // A conversion left to finish supplies the bytes that a complete output must have; this relies
  // on equal input giving equal files.
  ASSERT_EQ(reply("convert_image", convertRequest(input, dir + "/first/noise.png"))["ok"], true);
  const Bytes whole = readFile(dir + "/first/noise.png");
  const std::string output = dir + "/out/noise.png";
  const std::string request = convertRequest(input, output).dump();

  int in[2];
  // Close-on-exec keeps the pipe's write end out of the helper. If it inherited that end, its
  // standard input would never reach the end; the copy that dup2 places on descriptor 0 stays
  // open.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    execl(helperPath().c_str(), helperPath().c_str(), "convert_image", static_cast<char*>(nullptr));
    // Reached only when the helper cannot be started. _exit leaves without running the test
    // program's exit handlers or flushing its buffers a second time in the child.
    _exit(127);
  }
  close(in[0]);
  ASSERT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Closing the last write end marks the end of the request for the helper.
  close(in[1]);
  // Killed the moment any file in the output directory is open, named or not, in the
  // helper or in the child it converts in.
  const std::string inside = dir + "/out/";
  auto writing = [&] {
    std::vector<std::string> processes = {std::to_string(pid)};
    // Lists the processes started by the helper's main thread, read afresh on each call because
    // the child may appear only later.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (std::string child; children >> child;) processes.push_back(child);
    for (const std::string& process : processes) {
      std::error_code gone;
      fs::directory_iterator entries("/proc/" + process + "/fd", gone);
      // A process may end between being listed and being looked at; it is passed over and the
      // others are still checked.
      if (gone) continue;
      for (const auto& entry : entries) {
        std::error_code closed;
        const std::string target = fs::read_symlink(entry.path(), closed).string();
        // The link's text begins with the file's path even for a file without a name, for which
        // Linux shows a made-up name in the folder it belongs to.
        if (!closed && target.rfind(inside, 0) == 0) return true;
      }
    }
    return false;
  };
  bool killed = false;
  // Polls without a pause, because the time during which the output is open may be short.
  while (!killed) {
    if (writing()) {
      kill(pid, SIGTERM);
      killed = true;
    }
    // Ends the loop when the helper finishes before its output was seen open. Once the signal is
    // sent this wait is skipped, so the status is left for the waitpid below to collect.
    if (int status; !killed && waitpid(pid, &status, WNOHANG) == pid) break;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(killed) << "the output was never seen open";
  // The helper must have ended by the signal; an ordinary exit would mean the kill came too late
  // to test anything.
  ASSERT_TRUE(WIFSIGNALED(status));

  // Either outcome is accepted, depending on how far the write had come; only a partial file at
  // the path is a failure.
  if (fs::exists(output)) {
    EXPECT_EQ(readFile(output), whole) << "a cut file at output_path";
  } else {
    // The folder must be wholly empty, so a leftover under a temporary name counts as a failure
    // too.
    EXPECT_TRUE(fs::is_empty(dir + "/out"));
    const Json retried = reply("convert_image", convertRequest(input, output));
    EXPECT_EQ(retried["ok"], true) << retried;
    EXPECT_EQ(readFile(output), whole);
  }
}

TEST_F(Conversions, FileSystemChangesAreRefused) {
  const Bytes jpeg = fixtures::encodeJpeg(4, 4, fixtures::distinctPixels(4, 4, 3));
  const std::string input = file("in.jpg", jpeg);
  // Pins the identity of in.jpg as it is now. The cases below reuse this request after changing
  // the file system, so it must be built before them.
  const Json request = convertRequest(input, dir + "/out.png");

  // An existing output stays untouched.
  const std::string existing = file("exists.png", Bytes{1, 2, 3});
  Json answer = reply("convert_image", convertRequest(input, existing));
  EXPECT_EQ(answer["message"], "output_path already exists");
  EXPECT_EQ(readFile(existing), (Bytes{1, 2, 3}));
  // A symbolic link at the output path is not followed.
  fs::create_symlink(dir + "/target.png", dir + "/link.png");
  // The link points to nothing, so a check that follows links would find the path free and might
  // create the target.
  answer = reply("convert_image", convertRequest(input, dir + "/link.png"));
  EXPECT_EQ(answer["message"], "output_path already exists");
  EXPECT_FALSE(fs::exists(dir + "/target.png"));

  // A symbolic link among the ancestors.
  fs::create_directory(dir + "/real");
  fs::create_directory_symlink(dir + "/real", dir + "/alias");
  Json linked = request;
  linked["output_path"] = dir + "/alias/out.png";
  // The parent identity given is the true one of the real folder, so only the link in the path can
  // cause the refusal.
  linked["expected_output_parent_identity"] = identity(dir + "/real");
  EXPECT_EQ(reply("convert_image", linked)["message"], "image path has an unavailable or linked ancestor");

  // A second hard link to the input.
  fs::create_hard_link(input, dir + "/second.jpg");
  // The extra link leaves device and inode as they were, so the identity check must also look at
  // the number of links.
  EXPECT_EQ(reply("convert_image", request)["message"], "input does not match its expected regular-file identity");
  // With the second name gone the file has one link again; otherwise the later requests could be
  // refused for this reason instead of their own.
  fs::remove(dir + "/second.jpg");

  // The pinned output directory replaced by another one at the same path.
  fs::create_directory(dir + "/outdir");
  Json replaced = request;
  replaced["output_path"] = dir + "/outdir/out.png";
  replaced["expected_output_parent_identity"] = identity(dir + "/outdir");
  // The old folder is renamed, not removed: while it exists its inode stays taken, so the new
  // folder cannot receive the same number and pass the check.
  fs::rename(dir + "/outdir", dir + "/outdir-old");
  fs::create_directory(dir + "/outdir");
  EXPECT_EQ(reply("convert_image", replaced)["message"], "private output parent identity changed");
  // The refusal must come before anything is created in the folder that took the pinned one's
  // place.
  EXPECT_TRUE(fs::is_empty(dir + "/outdir"));

  // The input replaced by another file at its path.
  fs::rename(input, dir + "/old.jpg");
  // The content is the same and only the inode differs, so equal bytes do not make up for a
  // changed identity. The renamed old file keeps its inode from being reused.
  file("in.jpg", jpeg);
  Json swapped = reply("convert_image", request);
  EXPECT_EQ(swapped["code"], "invalid_request");
  EXPECT_EQ(swapped["message"], "input does not match its expected regular-file identity");

  // A limit on output bytes: nothing is written.
  Json small = convertRequest(dir + "/in.jpg", dir + "/small.png");
  small["limits"]["max_output_bytes"] = 100;
  Json limited = reply("convert_image", small);
  EXPECT_EQ(limited["code"], "limit_output_bytes");
  EXPECT_FALSE(fs::exists(dir + "/small.png"));
  // Both limits are now too small, and the input's is the one reported, since it applies before
  // any output exists.
  small["limits"]["max_input_bytes"] = 100;
  EXPECT_EQ(reply("convert_image", small)["code"], "limit_input_bytes");
}

}  // namespace
