// Sizes and frame counts of GIF, BMP and WebP from their own headers.
#include <gtest/gtest.h>

#include "platform/image/image_source.h"
#include "raster_fixtures.h"

namespace {

using platform::ImageSource;
using namespace raster_fixtures;

// Headers are built by hand with little or no real picture data behind them, so size and count
// have to come from header fields and from walking the blocks or chunks.
TEST(PictureHeaders, GiveSizeAndFrameCount) {
  // Two images with an extension between them; each has one byte of data.
  const Bytes gifImage = joined({{0x2C}, Bytes(8, 0), {0x00, 0x02, 0x01, 0x00, 0x00}});
  // The image descriptors carry zero sizes, so the expected 7 x 5 can come only from the logical
  // screen size after the signature.
  const Bytes gif = joined({text("GIF89a"), littleEndian(7, 2), littleEndian(5, 2), {0, 0, 0}, gifImage,
                            {0x21, 0xF9, 0x04, 0, 0, 0, 0, 0x00}, gifImage, {0x3B}});
  // Rows stored top-down: a negative height.
  const Bytes bmp = joined({text("BM"), Bytes(12, 0), littleEndian(40, 4), littleEndian(9, 4),
                            littleEndian(static_cast<std::uint32_t>(-4), 4), littleEndian(1, 2), littleEndian(24, 2),
                            Bytes(24, 0)});
  // Width and height are each stored less one in 14 bits: 11 x 6 packs as 10 | 5 << 14.
  const Bytes lossless = joined({text("RIFF"), littleEndian(30, 4), text("WEBPVP8L"), littleEndian(5, 4), {0x2F},
                                 littleEndian((11 - 1) | (6 - 1) << 14, 4), Bytes(10, 0)});
  // A bare 16-byte frame header with no image chunk inside; three of these make the expected count
  // of 3.
  const Bytes frame = joined({text("ANMF"), littleEndian(16, 4), Bytes(16, 0)});
  // The canvas size is also stored less one, in 3 bytes a side: 299 and 199 for 300 x 200.
  const Bytes animated = joined({text("RIFF"), littleEndian(100, 4), text("WEBPVP8X"), littleEndian(10, 4), {0x02, 0, 0, 0},
                                 littleEndian(300 - 1, 3), littleEndian(200 - 1, 3), text("ANIM"), littleEndian(6, 4),
                                 Bytes(6, 0), frame, frame, frame});
  struct Case {
    const char* name;
    Bytes bytes;
    platform::Container container;
    std::size_t count;
    std::int64_t width, height;
  } cases[] = {
      {"gif", gif, platform::Container::gif, 2, 7, 5},
      {"bmp", bmp, platform::Container::bmp, 1, 9, 4},
      {"webp lossless", lossless, platform::Container::webp, 1, 11, 6},
      {"webp animation", animated, platform::Container::webp, 3, 300, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = ImageSource::openBytes(c.bytes);
    EXPECT_EQ(source->container(), c.container);
    EXPECT_EQ(source->count(), c.count);
    // Stops the whole test, later cases included, before the lookups below dereference an empty
    // result.
    ASSERT_TRUE(source->properties());
    EXPECT_EQ((*source->properties())["PixelWidth"], c.width);
    // The BMP's stored -4 must read as 4, since the sign gives only the row order.
    EXPECT_EQ((*source->properties())["PixelHeight"], c.height);
  }
}

}  // namespace
