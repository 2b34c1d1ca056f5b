/*
 * Points descriptor 2 at a temporary file, writes through stdio and directly while a QuietStdio
 * lives and again after it, then reads back what arrived.
 */
#include "platform/quiet_stdio.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// to file descriptor 2 itself (the watchdog's) still gets out.
TEST(QuietStdio, SilencesStdioButNotTheDescriptor) {
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stderr);
  const int saved = dup(2);
  ASSERT_EQ(dup2(fileno(capture), 2), 2);
  {
    const platform::QuietStdio quiet;
    std::fprintf(stderr, "library noise\n");
    ASSERT_EQ(write(2, "watchdog\n", 9), 9);
  }
  std::fprintf(stderr, "after\n");
  // Pushes out buffered text while descriptor 2 is still the capture file.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::rewind(capture);
  char text[64] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, capture);
  std::fclose(capture);
  EXPECT_EQ(std::string(text, got), "watchdog\nafter\n");
}

}  // namespace
