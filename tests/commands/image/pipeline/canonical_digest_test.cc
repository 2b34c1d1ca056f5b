// The streamed canonical digest against the whole image converted and hashed at once:
// heights on either side of a band's rows and enough bands to go round the ring of
// slots, pixels that pass unchanged and pixels converted from another profile.
#include "commands/image/pipeline/canonical_digest.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/image/core/image_error.h"
#include "commands/image/core/sha256.h"
#include "platform/image/color.h"

namespace {

using commands::digestBandRows;

// Samples that differ from row to row and pixel to pixel, so a band out of place shows.
platform::DecodedImage rgbImage(std::int64_t width, std::int64_t height) {
  platform::DecodedImage image;
  image.width = width;
  image.height = height;
  image.components = 3;
  image.samples.resize(static_cast<std::size_t>(width * height * 3));
  for (std::size_t i = 0; i < image.samples.size(); ++i) image.samples[i] = static_cast<std::uint8_t>(i * 7 + i / 97);
  return image;
}

// The digest as its definition reads: the size, then every pixel as R G B 255.
std::string wholeImageDigest(const platform::DecodedImage& image, const platform::SRGBTransform* transform) {
  std::vector<std::uint8_t> rgb(image.samples.begin(), image.samples.end());
  const auto pixels = static_cast<std::size_t>(image.width * image.height);
  if (transform && pixels > 0) transform->apply(image.samples.data(), rgb.data(), pixels);
  std::vector<std::uint8_t> bytes;
  for (const std::int64_t side : {image.width, image.height})
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(side >> shift));
  for (std::size_t p = 0; p < pixels; ++p) bytes.insert(bytes.end(), {rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2], 255});
  commands::Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

class CanonicalDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = platform::missingColorManagement()) FAIL() << *missing;
  }
  const std::int64_t heights[6] = {0, 1, digestBandRows - 1, digestBandRows, digestBandRows + 1,
                                   static_cast<std::int64_t>(digestBandRows) * 20 + 7};
};

TEST_F(CanonicalDigest, IsTheWholeImagesHashAtEveryHeight) {
  const auto srgb = *platform::srgbProfileBytes();
  const auto srgbProfile = platform::ColorProfile::fromICC(srgb);
  const auto wide = *platform::nclxProfileBytes(12, 13);  // Display P3: every pixel converted
  const auto wideProfile = platform::ColorProfile::fromICC(wide);
  ASSERT_TRUE(srgbProfile && wideProfile);
  const auto wideTransform = platform::SRGBTransform::create(*wideProfile, 3);
  ASSERT_TRUE(wideTransform);
  for (const std::int64_t width : {1, 5}) {
    for (const std::int64_t height : heights) {
      const auto image = rgbImage(width, height);
      EXPECT_EQ(commands::canonicalPixelDigest(image, *srgbProfile, srgb), wholeImageDigest(image, nullptr))
          << width << "x" << height << " in sRGB";
      const std::string converted = wholeImageDigest(image, wideTransform.get());
      EXPECT_EQ(commands::canonicalPixelDigest(image, *wideProfile, wide), converted) << width << "x" << height;
      // The same with the colour made once beforehand, as a conversion hands it over.
      const auto color = commands::canonicalColor(*wideProfile, wide, 3);
      EXPECT_EQ(commands::canonicalPixelDigest(image, *wideProfile, wide, &color), converted) << width << "x" << height;
    }
  }
}

TEST_F(CanonicalDigest, WithoutATransformIsTheOutputFailureAtEveryHeight) {
  const auto wide = *platform::nclxProfileBytes(12, 13);
  const auto wideProfile = platform::ColorProfile::fromICC(wide);
  ASSERT_TRUE(wideProfile);
  commands::CanonicalColor failed;  // what canonicalColor leaves when lcms2 refuses the transform
  failed.iccData = wide;
  failed.components = 3;
  for (const std::int64_t height : heights) {
    try {
      commands::canonicalPixelDigest(rgbImage(5, height), *wideProfile, wide, &failed);
      ADD_FAILURE() << "a digest at height " << height;
    } catch (const commands::ImageHelperError& error) {
      EXPECT_EQ(error.kind(), commands::ImageHelperError::Case::output) << height;
      EXPECT_EQ(error.message(), "cannot create the canonical pixel buffer") << height;
    }
  }
}

}  // namespace
