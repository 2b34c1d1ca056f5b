/*
 * Checks that an extension comes from the last path component only, after its last full stop, and
 * keeps its written case; the table of edge cases is lowercased before it is compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/path.h"

namespace {

TEST(PathExtension, LastComponentAfterLastFullStop) {
  const std::pair<std::string, std::string> cases[] = {
      {"letter.pdf", "pdf"},      {"/scans/Scan.PDF", "pdf"},  {"a/b.c/archive.tar.GZ", "gz"},
      {"dir.pdf/notes", ""},      {"noextension", ""},         {"trailing.", ""},
      {".pdf", "pdf"},            {"photo.JpEg", "jpeg"},      {"x.pdf/", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(base::asciiLowercase(base::pathExtension(path)), expected) << path;
}

TEST(PathExtension, KeepsTheCaseAsWritten) {
  EXPECT_EQ(base::pathExtension("/out/Photo.JPG"), "JPG");
  EXPECT_EQ(base::pathExtension("/out/photo.jpg"), "jpg");
}

}  // namespace
