// BMP pixels through the raster module: colour order and row order as stored, the pixel bound.
#include <gtest/gtest.h>

#include "platform/image/image_source.h"
#include "raster_fixtures.h"

namespace {

using platform::ImageSource;
using namespace raster_fixtures;

TEST(PictureDecoder, BmpRowsAndColoursAsStored) {
  // 2 x 2, 24 bits, rows bottom-up, each padded to 4 bytes; samples blue, green, red.
  const Bytes rows = {255, 0, 0, 30, 20, 10, 0, 0,  // bottom: blue, (10, 20, 30)
                      0, 0, 255, 0, 255, 0, 0, 0};  // top: red, green
  const Bytes bmp = joined({text("BM"), littleEndian(54 + 16, 4), littleEndian(0, 4), littleEndian(54, 4),
                            littleEndian(40, 4), littleEndian(2, 4), littleEndian(2, 4), littleEndian(1, 2),
                            littleEndian(24, 2), littleEndian(0, 4), littleEndian(16, 4), littleEndian(2835, 4),
                            littleEndian(2835, 4), littleEndian(0, 4), littleEndian(0, 4), rows});
  const auto source = ImageSource::openBytes(bmp);
  ASSERT_EQ(source->container(), platform::Container::bmp);
  const auto image = source->decode(4);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->components, 3);
  EXPECT_EQ(Bytes(image->samples.begin(), image->samples.end()),
            (Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}));
  EXPECT_FALSE(source->decode(3)) << "one pixel over the bound";
}

}  // namespace
