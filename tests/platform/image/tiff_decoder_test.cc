// TIFF pixels through the raster module: colour order, alpha laid over white, the pixel bound.
#include <gtest/gtest.h>

#include "platform/image/image_source.h"
#include "raster_fixtures.h"

namespace {

using platform::ImageSource;
using namespace raster_fixtures;

TEST(TiffDecoder, AlphaIsLaidOverWhiteAsPremultiplied) {
  // A half-covered pixel, then an opaque one. libtiff hands out colour multiplied by
  // alpha, whichever way the file stores it: 128 of alpha over white adds 127.
  struct Case {
    const char* name;
    std::uint16_t extraSamples;
    Bytes samples;
  } cases[] = {
      {"associated alpha", 1, {100, 50, 0, 128, 10, 20, 30, 255}},
      {"unassociated alpha", 2, {200, 100, 0, 128, 10, 20, 30, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tiff = rgbaTiff(2, 1, c.samples, c.extraSamples);
    const auto source = ImageSource::openBytes(tiff);
    const auto image = source->decode(2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->height, 1);
    ASSERT_EQ(image->components, 3);
    EXPECT_EQ(Bytes(image->samples.begin(), image->samples.end()), (Bytes{227, 177, 127, 10, 20, 30}));
    EXPECT_FALSE(source->decode(1)) << "one pixel over the bound";
  }
}

TEST(TiffDecoder, StripBeyondTheDataGivesNothing) {
  Bytes tiff = rgbaTiff(2, 1, Bytes(8, 255), 2);
  tiff.resize(tiff.size() - 4);
  EXPECT_FALSE(ImageSource::openBytes(tiff)->decode(100));
}

}  // namespace
