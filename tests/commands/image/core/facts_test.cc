/*
 * Checks the digest helper and the value types that describe an image: their JSON form, the change
 * of profile and equality. sampleFacts builds the same record on each call, so a test can change
 * one copy and compare it with a fresh one.
 */
#include <gtest/gtest.h>

#include "commands/image/core/facts.h"

using namespace commands;

namespace {

ImageFacts sampleFacts() {
  return ImageFacts{"jpeg", 4, 3, 3, 4, 8, "rgb", false, 6, std::string(64, 'c'), std::nullopt, "", "missing",
                    Density{{96, 1}, {72, 1}}, std::string(64, 'e')};
}

TEST(Facts, Sha256) {
  EXPECT_EQ(sha256(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Facts, JsonWithoutProfile) {
  Json json = sampleFacts().json();
  // Counts the top-level keys, so a new field has to be added here on purpose.
  EXPECT_EQ(json.size(), 14u);
  EXPECT_EQ(json["icc"], (Json{{"source", "missing"}, {"sha256", nullptr}, {"bytes", 0}}));
  EXPECT_EQ(json["density"], (Json{{"unit", "dpi"}, {"x_numerator", 96}, {"x_denominator", 1},
                                   {"y_numerator", 72}, {"y_denominator", 1}}));
  EXPECT_EQ(json["frame_count"], 1);
  EXPECT_EQ(json["canonical_pixel_format"], "rgba8-srgb");
  EXPECT_FALSE(json.contains("encoded_byte_digest"));
  ImageFacts noDensity = sampleFacts();
  noDensity.density.reset();
  EXPECT_TRUE(noDensity.json()["density"].is_null());
}

TEST(Facts, WithICCChangesOnlyTheProfile) {
  Bytes profile{1, 2, 3};
  ImageFacts relabelled = sampleFacts().withICC("explicit_srgb", profile);
  Json json = relabelled.json();
  EXPECT_EQ(json["icc"], (Json{{"source", "explicit_srgb"}, {"sha256", sha256(profile)}, {"bytes", 3}}));
  Json before = sampleFacts().json();
  // With the profile removed from both sides, equality proves that no other field moved.
  json.erase("icc");
  before.erase("icc");
  EXPECT_EQ(json, before);
}

TEST(Facts, ExactEquality) {
  // Fractions compare as written, not by value: 300/1 and 600/2 are different.
  EXPECT_NE((Rational{300, 1}), (Rational{600, 2}));
  EXPECT_EQ((Density{{72, 1}, {96, 1}}).swapped(), (Density{{96, 1}, {72, 1}}));
  EXPECT_EQ((CreatedIdentity{1, 2}).json(), (Json{{"device", 1}, {"inode", 2}}));
}

}  // namespace
