// What the TIFF header reader reports through the raster module, and that a process kept
// to its own code reaches no module for a header.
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

// Kept to its own code, the process opens no source that a module would read: a TIFF in
// memory and a HEIC come without a header, and that one was met is said until the next
// keeping; what is read here (a GIF) opens as ever.
TEST(OwnCode, ASourceAModuleWouldReadOpensWithoutAHeaderAndIsSaid) {
  const Bytes tiff = rgbaTiff(3, 2, Bytes(3 * 2 * 4, 255), 2);
  const Bytes heic = joined({Bytes{0, 0, 0, 0x18}, text("ftypheic"), Bytes(4, 0), text("mif1heic")});
  const Bytes gif = joined({text("GIF89a"), littleEndian(3, 2), littleEndian(2, 2), Bytes(3, 0)});
  for (const Bytes* offLimits : {&tiff, &heic}) {
    platform::keepToOwnCode(true);
    EXPECT_EQ(ImageSource::openBytes(gif)->container(), Container::gif);
    EXPECT_FALSE(platform::ownCodeFellShort());
    EXPECT_EQ(ImageSource::openBytes(*offLimits)->container(), Container::none);
    platform::keepToOwnCode(false);
    EXPECT_TRUE(platform::ownCodeFellShort());
  }
  EXPECT_EQ(ImageSource::openBytes(tiff)->container(), Container::tiff);
}

}  // namespace
