// What the module reads of the HEVC bitstream itself, on units made bit by bit.
#include "platform/image/heif/heif_hevc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hevc_units.h"

namespace {

using namespace platform::heif;
using test_hevc::Bytes;
using test_hevc::hevcConfig;
using test_hevc::itemNals;

// libde265 sets itself up for the picture a sequence parameter set names, wherever
// libheif hands it over from: the decoder configuration or the item's own data.
TEST(HeifHevc, FindsTheLargestPictureOfTheSequenceParameterSets) {
  using test_hevc::sequenceParameterSet;
  const Bytes small = sequenceParameterSet(64, 48), large = sequenceParameterSet(16384, 16384);
  const Bytes pictureParameterSet = {34 << 1, 1, 0xC1, 0x72, 0xB4, 0x62, 0x40};
  Bytes cutLength = itemNals({large});
  cutLength[3] += 1;  // the length runs one byte past the data
  const Bytes tooManyZeros = {33 << 1, 1, 0x01};  // one byte of fields, then only zeros past the end
  Bytes cutConfig = hevcConfig({large});
  cutConfig.erase(cutConfig.end() - 3, cutConfig.end());
  struct Case {
    const char* what;
    Bytes config, data;
    std::int64_t pixels;
  } cases[] = {
      {"in the configuration", hevcConfig({small}), {}, 64 * 48},
      {"in the item data", hevcConfig({}), itemNals({large}), std::int64_t(16384) * 16384},
      {"the larger of both", hevcConfig({small}), itemNals({pictureParameterSet, large}), std::int64_t(16384) * 16384},
      {"after seven sub-layers", {}, itemNals({sequenceParameterSet(4000, 3000, 1, 7)}), 4000 * 3000},
      {"with separate colour planes", {}, itemNals({sequenceParameterSet(513, 257, 3, 2)}), 513 * 257},
      {"the largest size libde265 reads", {}, itemNals({sequenceParameterSet(2097150, 1)}), 2097150},
      {"only other NAL units", hevcConfig({pictureParameterSet}), itemNals({pictureParameterSet}), 0},
      {"a length past the data", {}, cutLength, 0},
      {"more leading zeros than libde265 reads", {}, itemNals({tooManyZeros}), 0},
      {"a configuration cut inside its arrays", cutConfig, {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(largestSequencePicture(c.config, c.data), c.pixels) << c.what;
}

// What libde265 hands out for each sequence parameter set: its picture inside the
// conformance window, whose offsets count chroma samples. libheif pastes that much of a
// grid tile, so a layout is proved against every set a tile carries.
TEST(HeifHevc, TellsThePictureInsideEachConformanceWindow) {
  using test_hevc::sequenceParameterSet;
  using test_hevc::Window;
  const Bytes plain = sequenceParameterSet(64, 48);
  const Bytes cropped420 = sequenceParameterSet(64, 64, 1, 1, Window{0, 4, 0, 2});
  const Bytes cropped444 = sequenceParameterSet(64, 64, 3, 1, Window{1, 1, 0, 3});
  const Bytes cropped422 = sequenceParameterSet(64, 64, 2, 1, Window{2, 0, 1, 0});
  Bytes cut = itemNals({plain});
  cut[3] += 1;
  struct Case {
    const char* what;
    Bytes config, data;
    std::vector<ImageExtent> frames;
  } cases[] = {
      {"without a window", hevcConfig({plain}), {}, {{64, 48}}},
      {"4:2:0, two luma samples a chroma sample", {}, itemNals({cropped420}), {{56, 60}}},
      {"4:4:4, one", {}, itemNals({cropped444}), {{62, 61}}},
      {"4:2:2, two across, one down", {}, itemNals({cropped422}), {{60, 63}}},
      {"every set, in the configuration and the data", hevcConfig({plain}), itemNals({cropped420}), {{64, 48}, {56, 60}}},
      {"units cut short", hevcConfig({plain}), cut, {{64, 48}, {0, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(sequenceFrames(c.config, c.data), c.frames) << c.what;
}

}  // namespace
