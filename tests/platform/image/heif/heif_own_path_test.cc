// The HEIC module in a process that has not loaded libheif, as the helper's child has
// not: the files its own reader answers must leave libheif unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/image/heif/heif_module.h"
#include "platform/module.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const KorvaneHeifTable* heif() {
  static const KorvaneHeifTable* table =
      platform::loadModuleTable<KorvaneHeifTable>(KORVANE_HEIF_MODULE_FILE, KORVANE_HEIF_TABLE_VERSION);
  return table;
}

bool libheifLoaded() { return dlopen(KORVANE_HEIF_LIBRARY, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// The header and the decode of one fixture; false when either fails.
bool readAndDecode(const Bytes& bytes) {
  KorvaneByteReader reader{const_cast<Bytes*>(&bytes), bytes.size(),
                           [](void* context, std::uint64_t offset, void* out, size_t length) {
                             const auto* file = static_cast<const Bytes*>(context);
                             if (offset > file->size() || length > file->size() - offset) return 1;
                             std::memcpy(out, file->data() + offset, length);
                             return 0;
                           }};
  KorvaneHeifHeader header{};
  if (heif()->readHeader(&reader, &header) != KORVANE_HEIF_OK) return false;
  KorvaneHeifPixels pixels{};
  pixels.upright = 1;
  const int status = heif()->decodePrimary(&reader, 100'000'000, &pixels);
  heif()->releasePixels(&pixels);
  return status == KORVANE_HEIF_OK;
}

TEST(HeifOwnPath, CroppedPicturesLeaveLibheifUnloaded) {
  const char* directory = std::getenv("KORVANE_HEIC_FIXTURES");
  if (!directory || !fs::is_directory(directory)) GTEST_SKIP() << "no fixtures";
  ASSERT_TRUE(heif());
  ASSERT_FALSE(libheifLoaded()) << "loaded with the module";
  // libheif's encoder crops these to 61 x 53 from their coded 64 x 64 ('clap'), the
  // second turned; the last has no crop.
  for (const char* name : {"cropped_camera.heic", "cropped_camera_orientation_6.heic", "uncropped_nclx.heic"}) {
    SCOPED_TRACE(name);
    std::ifstream in(fs::path(directory) / name, std::ios::binary);
    const Bytes bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(readAndDecode(bytes));
    ASSERT_FALSE(libheifLoaded());
  }
  // A picture with alpha is libheif's: the check sees libheif when it is loaded.
  std::ifstream in(fs::path(directory) / "alpha.heic", std::ios::binary);
  EXPECT_TRUE(readAndDecode(Bytes(std::istreambuf_iterator<char>(in), {})));
  EXPECT_TRUE(libheifLoaded());
}

}  // namespace
