/*
 * Checks that release strings are cut or zero-padded to three numbers, and that the process
 * reports a plausible resident size.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

namespace {

TEST(System, VersionHasThreeNumbers) {
  struct Case {
    const char* release;
    const char* version;
  } cases[] = {{"6.1.0-28-amd64", "6.1.0"}, {"5.15", "5.15.0"}, {"6", "6.0.0"},
               {"4.19.0.7", "4.19.0"},      {"", "0.0.0"},     {"6.1-rc1", "6.1.0"}};
  for (const auto& c : cases) EXPECT_EQ(platform::threeNumberVersion(c.release), c.version) << c.release;
  // The system's own version is already in that form, so converting it again changes nothing.
  EXPECT_EQ(platform::threeNumberVersion(platform::osVersionString()), platform::osVersionString());
  auto resident = platform::residentBytes();
  ASSERT_TRUE(resident.has_value());
  EXPECT_GT(*resident, 100000u);
}

}  // namespace
