// Header facts of generated JPEG and PNG files, and the verdicts of the header check.
#include <gtest/gtest.h>

#include "commands/image/pipeline/header_check.h"
#include "commands/image/protocol/error_codes.h"
#include "image_fixtures.h"
#include "platform/image/image_source.h"

using namespace commands;

namespace {

using fixtures::Bytes;
using platform::ImageSource;

// The components argument replaces whatever the options say. The image is 16 by 8, the 128 pixels
// that later checks count on.
Bytes plainJpeg(int components = 3, fixtures::JpegOptions options = {}) {
  options.components = components;
  return fixtures::encodeJpeg(16, 8, fixtures::distinctPixels(16, 8, components), options);
}

// Position of the first SOF0 marker, to patch frame fields by hand.
std::size_t sofOffset(const Bytes& jpeg) {
  // Starts behind the two-byte SOI and looks at plain byte pairs without following segment
  // lengths. A file whose frame uses another SOF marker ends in the throw, so a case cannot go on
  // with an unpatched file.
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) return i;
  throw std::runtime_error("no SOF0");
}

// The 4 skips the marker and the segment length, two bytes each. Counted from there, offset 0 is
// the sample precision, 1 the height and 3 the width, both sizes two bytes with the high byte
// first. The bytes are overwritten in place, so the file keeps its length, and the copy leaves the
// caller's file as it was.
Bytes patched(Bytes jpeg, std::size_t fieldOffset, std::vector<std::uint8_t> bytes) {
  const std::size_t at = sofOffset(jpeg) + 4 + fieldOffset;
  std::copy(bytes.begin(), bytes.end(), jpeg.begin() + static_cast<long>(at));
  return jpeg;
}

// The smallest XMP packet the tests need: one description with the hdrgm:Version attribute, which
// marks the image carrying it as a gain map.
std::string gainMapXmp() {
  return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
         R"(<rdf:Description xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/" hdrgm:Version="1.0"/></rdf:RDF></x:xmpmeta>)";
}

// A refused image keeps pixels at 0, so a pixel count is worth comparing only when code and
// message are empty.
struct Verdict {
  std::string code;  // "" when accepted
  std::string message;
  std::int64_t pixels = 0;
};

// The JPEG source and the PNG output of the JPEG-to-PNG profile.
const ImageKind& jpegSource = profileWriting("png")->source;
const ImageKind& pngOutput = profileWriting("png")->output;

// Turns the outcome into plain values, whether the header is returned or an ImageHelperError is
// thrown; any other exception fails the test. Codes are those of the probe command. The default
// limit of 100000000 pixels is the "100.0 MP" in the expected message.
Verdict check(const Bytes& bytes, const ImageKind& expected, std::int64_t maxPixels = 100000000) {
  auto source = ImageSource::openBytes(bytes);
  try {
    ImageHeader header = checkImageHeader(*source, expected, maxPixels);
    return {"", "", header.width * header.height};
  } catch (const ImageHelperError& error) {
    return {protocolErrorCode(error, ImageCommand::probe), error.message()};
  }
}

TEST(HeaderCheck, JpegVerdicts) {
  Bytes rgb = plainJpeg();
  // The length 31 is given because the identifier contains zero bytes: 27 characters, three
  // written zeros and the literal's own terminator. Without it the string would stop at the first
  // zero.
  Bytes isoSegment = fixtures::segment(0xE2, [] {
    std::string id("urn:iso:std:iso:ts:21496:-1\0\0\0", 31);
    return Bytes(id.begin(), id.end());
  }());
  // A gray JPEG with the gain map packet. It is appended to other files as their second image,
  // where it must be told apart from an ordinary second picture.
  Bytes gainMap = fixtures::withSegmentsAfterSOI(plainJpeg(1), {fixtures::xmpSegment(gainMapXmp())});
  // Thirty bytes are enough to be recognized as a JPEG but end before the frame header, so the
  // size is missing. That is "conversion_failed", whereas bytes of no expected format are
  // "unsupported_input".
  Bytes truncated(rgb.begin(), rgb.begin() + 30);
  // Bytes 4 and 5 are the length of the first segment, high byte first; 0xFFF0 claims 65520 bytes.
  Bytes lyingLength = rgb;
  lyingLength[4] = 0xFF;  // JFIF APP0 claims to run far past the end
  lyingLength[5] = 0xF0;
  const std::string opaque = "only opaque 8-bit component images are supported";
  // Orientations 1 to 8 are valid, so 8 passes and both 0 and 9 are refused. For the limit, 0x2710
  // is 10000 and 0x2711 is 10001: 10000 by 10001 is 100010000 pixels and refused, though the
  // message rounds it to 100.0 MP, while 10000 by 10000 meets the limit exactly and passes.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string code;
    std::string message;
  } cases[] = {
      {"rgb", rgb, "", ""},
      {"gray", plainJpeg(1), "", ""},
      {"orientation 8", fixtures::withSegmentsAfterSOI(rgb, {fixtures::exifSegment(8)}), "", ""},
      {"orientation 9", fixtures::withSegmentsAfterSOI(rgb, {fixtures::exifSegment(9)}), "unsupported_input",
       "invalid_orientation"},
      {"orientation 0", fixtures::withSegmentsAfterSOI(rgb, {fixtures::exifSegment(0, {}, {}, {}, true)}),
       "unsupported_input", "invalid_orientation"},
      {"cmyk", plainJpeg(4), "unsupported_input", "only RGB and grayscale images are supported"},
      {"12-bit", patched(rgb, 0, {12}), "unsupported_input", opaque},
      {"png data", fixtures::encodePng(4, 4, fixtures::distinctPixels(4, 4, 3)), "unsupported_input",
       "unexpected image format"},
      {"garbage", Bytes(200, 0x42), "unsupported_input", "unexpected image format"},
      {"empty", Bytes(), "unsupported_input", "unexpected image format"},
      {"truncated before frame", truncated, "conversion_failed", "image dimensions are missing"},
      {"segment longer than file", lyingLength, "conversion_failed", "image dimensions are missing"},
      {"zero height", patched(rgb, 1, {0, 0}), "conversion_failed", "image dimensions are missing"},
      {"too many pixels", patched(rgb, 1, {0x27, 0x10, 0x27, 0x11}), "limit_pixels",
       "Too large to convert: 100.0 MP; the limit is 100.0 MP."},
      {"exactly the limit", patched(rgb, 1, {0x27, 0x10, 0x27, 0x10}), "", ""},
      // libjpeg skips what stands between segments (any bytes, then 0xFF 0x00 pairs).
      {"two stray bytes before the quantization table", fixtures::withBytesBeforeMarker(rgb, 0xDB, {0x00, 0x00}), "",
       ""},
      {"stray bytes and a stuffed zero before the frame",
       fixtures::withBytesBeforeMarker(rgb, 0xC0, {0x12, 0xFF, 0x00, 0x34}), "", ""},
      {"MPF gain map", fixtures::withMpfSecondary(rgb, gainMap), "unsupported_input",
       "HDR photo; converting would drop its HDR data."},
      {"ISO gain map segment", fixtures::withSegmentsAfterSOI(rgb, {isoSegment}), "unsupported_input",
       "HDR photo; converting would drop its HDR data."},
      {"MPF second image", fixtures::withMpfSecondary(rgb, plainJpeg()), "unsupported_input", "Holds several images."},
      // The HDR check precedes every dimension test.
      {"gain map with zero height", fixtures::withMpfSecondary(patched(rgb, 1, {0, 0}), gainMap), "unsupported_input",
       "HDR photo; converting would drop its HDR data."},
  };
  for (const auto& c : cases) {
    Verdict verdict = check(c.bytes, jpegSource);
    EXPECT_EQ(verdict.code, c.code) << c.name;
    EXPECT_EQ(verdict.message, c.message) << c.name;
  }
  // 16 by 8, which shows that an accepted header carries the real size.
  EXPECT_EQ(check(rgb, jpegSource).pixels, 128);
}

TEST(HeaderCheck, PngAsSourceOfTheJpegProfileIsRefusedButReadable) {
  // PNG headers matter for verifying outputs; the HDR test never applies to them.
  struct Case {
    const char* name;
    fixtures::PngOptions options;
    // Has to match the colour type in the options, since it decides how many samples are made for
    // each pixel: 1 for gray and palette, 2 for gray with alpha, 3 for RGB, 4 for RGBA.
    int channels;
    std::string message;
  } cases[] = {
      {"rgb", {}, 3, ""},
      {"gray", {.colorType = 0}, 1, ""},
      {"rgba", {.colorType = 6}, 4, "only opaque 8-bit component images are supported"},
      {"gray alpha", {.colorType = 4}, 2, "only opaque 8-bit component images are supported"},
      {"tRNS", {.colorType = 2, .trns = true}, 3, "only opaque 8-bit component images are supported"},
      {"palette", {.colorType = 3}, 1, "only opaque 8-bit component images are supported"},
      {"16-bit", {.colorType = 2, .bitDepth = 16}, 3, "only opaque 8-bit component images are supported"},
      {"eXIf orientation 9", {.exif = fixtures::exifTiff(9)}, 3, "invalid_orientation"},
      {"animated", {.animationFrames = 3}, 3, "Holds several images."},
  };
  for (const auto& c : cases) {
    Bytes png = fixtures::encodePng(6, 5, fixtures::distinctPixels(6, 5, c.channels), c.options);
    Verdict verdict = check(png, pngOutput);
    EXPECT_EQ(verdict.message, c.message) << c.name;
    // 6 by 5 pixels make 30; refused files have no count to compare.
    if (c.message.empty()) {
      EXPECT_EQ(verdict.pixels, 30) << c.name;
    }
  }
}

// The file states its density twice, 300 in JFIF and 72 in EXIF, and the expected 300 shows that
// JFIF wins. Orientation 6 means a quarter turn, yet width and height stay 16 and 8: the
// properties describe the image as stored.
TEST(ImageSource, JpegProperties) {
  Bytes jpeg = fixtures::withSegmentsAfterSOI(
      plainJpeg(3, {.densityUnit = 1, .xDensity = 300, .yDensity = 300}),
      {fixtures::exifSegment(6, std::make_pair(72u, 1u), std::make_pair(72u, 1u), 2, true)});
  auto source = ImageSource::openBytes(jpeg);
  EXPECT_EQ(source->container(), platform::Container::jpeg);
  EXPECT_EQ(source->count(), 1u);
  // Refers into the source, which must therefore outlive it.
  const Json& p = *source->properties();
  EXPECT_EQ(p["PixelWidth"], 16);
  EXPECT_EQ(p["PixelHeight"], 8);
  EXPECT_EQ(p["Depth"], 8);
  EXPECT_EQ(p["ColorModel"], "RGB");
  EXPECT_EQ(p["Orientation"], 6);
  EXPECT_EQ(p["{JFIF}"], (Json{{"DensityUnit", 1}, {"XDensity", 300}, {"YDensity", 300}}));
  EXPECT_EQ(p["DPIWidth"], 300.0);

  // Without a JFIF density the EXIF resolution speaks; centimetres are converted.
  Bytes exifOnly = fixtures::withSegmentsAfterSOI(
      plainJpeg(3, {.jfif = false}), {fixtures::exifSegment({}, std::make_pair(100u, 1u), std::make_pair(50u, 1u), 3)});
  // Unit 3 is the centimetre, so the values are multiplied by 2.54: 100 gives 254 and 50 gives
  // 127. The orientation was left out of the EXIF segment, so its key must be absent and not
  // filled with a default.
  auto exifSource = ImageSource::openBytes(exifOnly);
  const Json& q = *exifSource->properties();
  EXPECT_DOUBLE_EQ(q["DPIWidth"].get<double>(), 254.0);
  EXPECT_DOUBLE_EQ(q["DPIHeight"].get<double>(), 127.0);
  EXPECT_FALSE(q.contains("{JFIF}"));
  EXPECT_FALSE(q.contains("Orientation"));

  // A file that declares no density reports none (no invented 72).
  Bytes undeclared = plainJpeg();
  auto undeclaredSource = ImageSource::openBytes(undeclared);
  const Json& r = *undeclaredSource->properties();
  EXPECT_FALSE(r.contains("DPIWidth"));
  // The JFIF entry is still listed. Unit 0 means that its two densities give only an aspect ratio,
  // so no DPI can be derived from them.
  EXPECT_EQ(r["{JFIF}"]["DensityUnit"], 0);
}

TEST(ImageSource, PngProperties) {
  Bytes png = fixtures::encodePng(3, 2, fixtures::distinctPixels(3, 2, 3),
                                  {.pixelsPerMetreX = 11811, .pixelsPerMetreY = 2835, .exif = fixtures::exifTiff(3, true)});
  auto source = ImageSource::openBytes(png);
  EXPECT_EQ(source->container(), platform::Container::png);
  const Json& p = *source->properties();
  // PNG counts pixels per metre, and an inch is 0.0254 m: 11811 gives 299.9994 and 2835 gives
  // 72.009. The results are not rounded to 300 and 72, hence the narrow tolerances.
  EXPECT_NEAR(p["DPIWidth"].get<double>(), 299.9994, 1e-4);
  EXPECT_NEAR(p["DPIHeight"].get<double>(), 72.009, 1e-3);
  EXPECT_EQ(p["Orientation"], 3);
  EXPECT_EQ(p["IsIndexed"], false);
}

// Orientation 6 would swap the sides if it were applied; the result must stay 5 by 3 with the
// samples in their original order. PNG is lossless, so they can be compared byte for byte.
TEST(ImageSource, DecodesFrameZeroAsStored) {
  Bytes samples = fixtures::distinctPixels(5, 3, 3);
  Bytes pngBytes = fixtures::encodePng(5, 3, samples, {.exif = fixtures::exifTiff(6)});
  auto png = ImageSource::openBytes(pngBytes);
  auto decoded = png->decode(100);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 5);
  EXPECT_EQ(decoded->height, 3);
  EXPECT_EQ(decoded->components, 3);
  EXPECT_EQ(Bytes(decoded->samples.begin(), decoded->samples.end()), samples);
  // The image has 15 pixels, so a limit of 14 is one short.
  EXPECT_FALSE(png->decode(14));  // over the pixel limit: not decoded

  Bytes grayJpeg = plainJpeg(1, {.quality = 100});
  auto jpeg = ImageSource::openBytes(grayJpeg)->decode(1000);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->components, 1);
  // 16 by 8 pixels with one component each: gray is not widened to RGB.
  EXPECT_EQ(jpeg->samples.size(), 128u);
  Bytes truncated(grayJpeg.begin(), grayJpeg.begin() + static_cast<long>(grayJpeg.size() / 2));
  // A truncated scan decodes partially in libjpeg; what matters is no crash and no output.
  (void)ImageSource::openBytes(truncated)->decode(1000);
  Bytes garbage(50, 7);
  // Bytes of no known format still give a source object; it is the decode that answers nothing.
  EXPECT_FALSE(ImageSource::openBytes(garbage)->decode(1000));
}

TEST(ImageSource, StrayBytesBetweenHeaderSegmentsAreNoDamage) {
  const Bytes clean = plainJpeg(3, {.quality = 100});
  const auto expected = ImageSource::openBytes(clean)->decode(1000);
  ASSERT_TRUE(expected);
  const Bytes stray = fixtures::withBytesBeforeMarker(clean, 0xDB, {0x00, 0x00});
  // Starts as true so that the check below proves decode cleared it. Further down it starts as
  // false for the opposite reason.
  bool damaged = true;
  const auto decoded = ImageSource::openBytes(stray)->decode(1000, &damaged);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(damaged);
  EXPECT_EQ(Bytes(decoded->samples.begin(), decoded->samples.end()),
            Bytes(expected->samples.begin(), expected->samples.end()));
  // Bytes behind the scan that the decoder never took may be scan data: damage.
  Bytes afterScan = clean;
  // The last two bytes are the end marker, so the 64 zeros land between the scan data and that
  // marker. The decode must then give no image at all, besides reporting the damage.
  afterScan.insert(afterScan.end() - 2, 64, 0x00);
  damaged = false;
  EXPECT_FALSE(ImageSource::openBytes(afterScan)->decode(1000, &damaged));
  EXPECT_TRUE(damaged);
}

// Each colour becomes colour * alpha / 255 plus 255 - alpha. Black at alpha 128 gives 0 + 127 =
// 127, and gray 200 at alpha 51 gives 40 + 204 = 244. In premultiplied form the first product is
// already in the sample; both forms agree in these cases because the half-covered pixel is black.
TEST(Pixels, AlphaIsLaidOverWhite) {
  struct Case {
    int components;
    platform::AlphaForm form;
    Bytes in, out;
  } cases[] = {
      // Clear, opaque and half-covered pixels; colour unchanged where opaque.
      {4, platform::AlphaForm::straight, {0, 0, 0, 0, 10, 20, 30, 255, 0, 0, 0, 128}, {255, 255, 255, 10, 20, 30, 127, 127, 127}},
      {4, platform::AlphaForm::premultiplied, {0, 0, 0, 0, 10, 20, 30, 255, 0, 0, 0, 128}, {255, 255, 255, 10, 20, 30, 127, 127, 127}},
      {2, platform::AlphaForm::straight, {0, 0, 40, 255, 200, 51}, {255, 40, 244}},
      {3, platform::AlphaForm::straight, {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    // One row, as wide as the sample count allows: 12 bytes of 4 components are 3 pixels.
    platform::DecodedImage image = platform::copiedImage(static_cast<std::int64_t>(c.in.size()) / c.components, 1,
                                                         c.components, c.in.data());
    platform::compositeOverWhite(image, c.form);
    // The alpha component is removed, so 4 becomes 3 and 2 becomes 1. An image without alpha keeps
    // its components and its samples.
    EXPECT_EQ(image.components, c.components == 2 || c.components == 4 ? c.components - 1 : c.components);
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.out) << c.components;
  }
}

}  // namespace
