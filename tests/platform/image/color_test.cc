// Profiles built from nclx colour descriptions: which pairs make one, the exact bytes of
// a few (a changed byte changes every HEIC reply that carries them), and what they say.
#include "platform/image/color.h"

#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string sha256(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

struct RGB {
  int r, g, b;
};

// One pixel of the profile through the sRGB transform the canonical digest uses.
RGB toSRGB(const std::vector<std::uint8_t>& icc, RGB in) {
  const auto profile = platform::ColorProfile::fromICC(icc);
  if (!profile) return {-1, -1, -1};
  const auto transform = platform::SRGBTransform::create(*profile, 3);
  if (!transform) return {-1, -1, -1};
  const std::uint8_t pixel[3] = {std::uint8_t(in.r), std::uint8_t(in.g), std::uint8_t(in.b)};
  std::uint8_t out[3] = {};
  transform->apply(pixel, out, 1);
  return {out[0], out[1], out[2]};
}

class NclxProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = platform::missingColorManagement()) FAIL() << *missing;
  }
};

TEST_F(NclxProfile, KeepsItsBytesFromRunToRun) {
  struct Case {
    int primaries, transfer;
    const char* sha256;
  } cases[] = {
      // The colour of today's fixtures: BT.709 primaries, sRGB curve.
      {1, 13, "a85a36eff953ab2b0698b0672751e35c33f3b6c7c79a8fb209989c9bb88efcca"},
      {5, 1, "e263fec3c92932024ac3f3cd41d646d976a96b5d76167c2a72ed589841d9c5ae"},
      {6, 1, "4e6500964dfa88b8726fdda2b150846d63debe0be0987c9adebe8e4aeec791b0"},
      {12, 13, "c0e26285f4d318f57ff70f3f24cd4e757e495ac4f838c986826fc48aa810b26c"},
      {11, 1, "743fe373cbfa3c4eb2bb8e5c2ca8d75badf7a6a61ba5ff7cd7344e293c8ae349"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.primaries) + "/" + std::to_string(c.transfer));
    const auto first = platform::nclxProfileBytes(c.primaries, c.transfer);
    ASSERT_TRUE(first);
    EXPECT_EQ(sha256(*first), c.sha256);
    EXPECT_EQ(platform::nclxProfileBytes(c.primaries, c.transfer), first);
  }
}

// Codes that name the same colour make the same profile: the bytes are the colour's, not the code's.
TEST_F(NclxProfile, SameColourSameBytes) {
  struct Case {
    int primaries, transfer, samePrimaries, sameTransfer;
  } cases[] = {
      {2, 2, 1, 13},   // unspecified: BT.709 with the sRGB curve
      {7, 1, 6, 1},    // SMPTE 240M primaries are SMPTE 170M's
      {1, 6, 1, 1},    // BT.601, BT.2020 10- and 12-bit curves are BT.709's
      {9, 14, 9, 1},
      {9, 15, 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.primaries) + "/" + std::to_string(c.transfer));
    const auto bytes = platform::nclxProfileBytes(c.primaries, c.transfer);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes, platform::nclxProfileBytes(c.samePrimaries, c.sameTransfer));
  }
  EXPECT_NE(platform::nclxProfileBytes(5, 1), platform::nclxProfileBytes(6, 1));
  EXPECT_NE(platform::nclxProfileBytes(11, 1), platform::nclxProfileBytes(12, 1));  // another white
}

// HDR curves, curves an ICC profile here does not state, and reserved codes make none.
TEST_F(NclxProfile, RefusesWhatItCannotState) {
  for (const int transfer : {0, 3, 9, 10, 11, 12, 16, 17, 18, 19, 255})
    EXPECT_FALSE(platform::nclxProfileBytes(1, transfer)) << "transfer " << transfer;
  for (const int primaries : {0, 3, 13, 21, 23, 255})
    EXPECT_FALSE(platform::nclxProfileBytes(primaries, 1)) << "primaries " << primaries;
}

// Every profile opens as RGB and keeps white white (each is adapted from its own white);
// the BT.709 primaries with the sRGB curve are sRGB itself.
TEST_F(NclxProfile, StatesItsColour) {
  for (const int primaries : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 22}) {
    for (const int transfer : {1, 2, 4, 5, 6, 7, 8, 13, 14, 15}) {
      SCOPED_TRACE(std::to_string(primaries) + "/" + std::to_string(transfer));
      const auto bytes = platform::nclxProfileBytes(primaries, transfer);
      ASSERT_TRUE(bytes);
      const auto profile = platform::ColorProfile::fromICC(*bytes);
      ASSERT_TRUE(profile);
      EXPECT_EQ(profile->components(), 3);
      const RGB white = toSRGB(*bytes, {255, 255, 255});
      EXPECT_GE(white.r, 254);
      EXPECT_GE(white.g, 254);
      EXPECT_GE(white.b, 254);
      const RGB black = toSRGB(*bytes, {0, 0, 0});
      EXPECT_LE(black.r + black.g + black.b, 1);
    }
  }
  const auto srgb = *platform::nclxProfileBytes(1, 13);
  for (const RGB in : {RGB{255, 0, 0}, RGB{0, 255, 0}, RGB{0, 0, 255}, RGB{200, 100, 30}, RGB{12, 140, 230}}) {
    const RGB out = toSRGB(srgb, in);
    EXPECT_NEAR(out.r, in.r, 1);
    EXPECT_NEAR(out.g, in.g, 1);
    EXPECT_NEAR(out.b, in.b, 1);
  }
  // BT.470 B/G shares BT.709's red and blue but has a greener green: pure green leaves
  // sRGB's gamut, so some red goes negative and clips while mid-grey stays grey.
  const auto bt601 = *platform::nclxProfileBytes(5, 13);
  const RGB red = toSRGB(bt601, {255, 0, 0});
  EXPECT_NEAR(red.r, 255, 1);
  EXPECT_LE(red.g + red.b, 2);
  const RGB grey = toSRGB(bt601, {128, 128, 128});
  EXPECT_NEAR(grey.r, 128, 1);
  EXPECT_NEAR(grey.g, 128, 1);
  EXPECT_NEAR(grey.b, 128, 1);
}

}  // namespace
