// What the TIFF header reader reports through the raster module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/image/image_source.h"
#include "raster_fixtures.h"

namespace {

using platform::Container;
using platform::ImageSource;
using namespace raster_fixtures;

TEST(TiffHeader, SizeAndFrameCountFromTheModule) {
  const Bytes tiff = rgbaTiff(3, 2, Bytes(3 * 2 * 4, 255), 2);
  const auto source = ImageSource::openBytes(tiff);
  EXPECT_EQ(source->container(), Container::tiff);
  EXPECT_EQ(source->count(), 1u);
  ASSERT_TRUE(source->properties());
  EXPECT_EQ((*source->properties())["PixelWidth"], 3);
  EXPECT_EQ((*source->properties())["PixelHeight"], 2);

  // A TIFF signature over a directory libtiff cannot read is claimed by nothing.
  const Bytes broken = joined({text("II"), littleEndian(42, 2), littleEndian(8, 4), Bytes(8, 0xFF)});
  EXPECT_EQ(ImageSource::openBytes(broken)->container(), Container::none);
}

TEST(TiffHeader, AFileOnDiskIsNamedAndNotRead) {
  // The module reads from memory only: a source over a path knows the container by its
  // signature and nothing more, even when the bytes could not be read as a TIFF at all.
  const auto path = std::filesystem::temp_directory_path() / ("tiff-header-" + std::to_string(::getpid()) + ".tif");
  std::ofstream(path, std::ios::binary).write("II*\0garbage", 11);
  const auto source = ImageSource::openPath(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->container(), Container::tiff);
  EXPECT_EQ(source->count(), 1u);
  EXPECT_FALSE(source->properties());
}

}  // namespace
