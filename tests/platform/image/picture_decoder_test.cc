// BMP and WebP pixels through the raster module: colour order and row order as stored,
// run-length rows and escapes, one-frame animations, damage and the pixel bound.
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <algorithm>
#include <optional>

#include "platform/image/image_source.h"
#include "raster_fixtures.h"

namespace {

using platform::ImageSource;
using namespace raster_fixtures;

std::optional<Bytes> decoded(const Bytes& file, std::int64_t maxPixels = 1000) {
  const auto source = ImageSource::openBytes(file);
  if (!source) return std::nullopt;
  const auto image = source->decode(maxPixels);
  if (!image) return std::nullopt;
  EXPECT_EQ(image->components, 3);
  return Bytes(image->samples.begin(), image->samples.end());
}

TEST(PictureDecoder, BmpRowsAndColoursAsStored) {
  // 2 x 2, 24 bits, rows bottom-up, each padded to 4 bytes; samples blue, green, red.
  const Bytes rows = {255, 0, 0, 30, 20, 10, 0, 0,  // bottom: blue, (10, 20, 30)
                      0, 0, 255, 0, 255, 0, 0, 0};  // top: red, green
  const Bytes file = bmp(2, 2, 24, 0, {}, rows);
  ASSERT_EQ(ImageSource::openBytes(file)->container(), platform::Container::bmp);
  EXPECT_EQ(decoded(file, 4), (Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}));
  EXPECT_FALSE(decoded(file, 3)) << "one pixel over the bound";
}

TEST(PictureDecoder, RunLengthBmpsFollowTheirRunsAndEscapes) {
  // Entries 0 to 3: black, red, green, blue; no white, so white is a skipped pixel.
  const Bytes palette = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};
  constexpr std::uint8_t R[] = {255, 0, 0}, G[] = {0, 255, 0}, B[] = {0, 0, 255},
                         W[] = {255, 255, 255};
  auto pixels = [](std::initializer_list<const std::uint8_t*> list) {
    Bytes out;
    for (const std::uint8_t* p : list) out.insert(out.end(), p, p + 3);
    return out;
  };
  constexpr std::uint32_t rle8 = 1, rle4 = 2;
  // Bottom row: a run of two, three stored as they are (padded to even), end of line;
  // top row: a run of five, end of bitmap.
  const Bytes runs = {2, 1, 0, 3, 2, 3, 1, 0, 0, 0, 5, 3, 0, 1};
  struct Case {
    const char* name;
    Bytes file;
    std::optional<Bytes> pixels;  // rows top first; none when the decode must fail
  } cases[] = {
      {"runs and stored runs", bmp(5, 2, 8, rle8, palette, runs), pixels({B, B, B, B, B, R, R, G, B, R})},
      // Red, a skip right 2 and up 1, green, then end of bitmap: the rest stays unpainted.
      {"skips and an early end", bmp(5, 2, 8, rle8, palette, {1, 1, 0, 2, 2, 1, 1, 2, 0, 1}),
       pixels({W, W, W, G, W, R, W, W, W, W})},
      // Red-green alternating for two, then 2, 3, 1 stored as nibbles.
      {"RLE4 runs and stored runs", bmp(5, 1, 4, rle4, palette, {2, 0x12, 0, 3, 0x23, 0x10, 0, 1}),
       pixels({R, G, G, B, R})},
      // Width 3 stores 4 indices a row; an encoder may code the padding too.
      {"run into the row's padding", bmp(3, 1, 8, rle8, palette, {4, 1, 0, 1}), pixels({R, R, R})},
      {"last row ended by its end of line", bmp(2, 1, 8, rle8, palette, {2, 2, 0, 0}), pixels({G, G})},
      {"cut short", bmp(5, 2, 8, rle8, palette, Bytes(runs.begin(), runs.end() - 3)), std::nullopt},
      {"run past the stored row", bmp(4, 1, 8, rle8, palette, {5, 1, 0, 1}), std::nullopt},
      {"stored run past the row", bmp(4, 1, 8, rle8, palette, {0, 5, 1, 1, 1, 1, 1, 0, 0, 1}), std::nullopt},
      {"skip past the frame", bmp(4, 2, 8, rle8, palette, {0, 2, 0, 3}), std::nullopt},
      {"index beyond the palette", bmp(2, 1, 8, rle8, palette, {2, 4, 0, 1}), std::nullopt},
      {"rows top-down", bmp(2, -1, 8, rle8, palette, {2, 1, 0, 1}), std::nullopt},
      {"RLE8 over 4-bit indices", bmp(2, 1, 4, rle8, palette, {2, 1, 0, 1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(c.file), c.pixels);
  }
  EXPECT_FALSE(decoded(cases[0].file, 9)) << "one pixel over the bound";
}

TEST(PictureDecoder, OneFrameWebpAnimationReadsAsItsStill) {
  // 4 x 2 with one transparent pixel, encoded losslessly.
  const Bytes rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255,
                      40, 50, 60, 255, 0, 0, 0, 0, 70, 80, 90, 255, 1, 2, 3, 255};
  std::uint8_t* encoded = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 4, 2, 16, &encoded);
  ASSERT_GT(size, 0u);
  const Bytes still(encoded, encoded + size);
  WebPFree(encoded);

  const auto stillPixels = decoded(still);
  ASSERT_TRUE(stillPixels);
  const Bytes animation = webpAnimationOf(still);
  ASSERT_EQ(ImageSource::openBytes(animation)->count(), 1u);
  EXPECT_EQ(decoded(animation), stillPixels);
  EXPECT_FALSE(decoded(animation, 7)) << "one pixel over the bound";

  // Drawn at (2, 2) on an 8 x 4 canvas: the canvas around it is transparent.
  Bytes placed(8 * 4 * 3, 255);
  for (int y = 0; y < 2; ++y)
    std::copy_n(stillPixels->begin() + y * 4 * 3, 4 * 3, placed.begin() + ((2 + y) * 8 + 2) * 3);
  EXPECT_EQ(decoded(webpAnimationOf(still, 1, 8, 4, 2, 2)), placed);

  EXPECT_FALSE(decoded(Bytes(animation.begin(), animation.end() - 4))) << "cut short";
}

}  // namespace
