/*
 * Checks base::openFolderWithoutLinks against a real tree under /tmp. Results are compared by
 * device and inode, so a wrong folder cannot pass because its path looks right. SetUp builds the
 * tree, reached() opens a path and reduces the descriptor to its identity, and identity() gives
 * the expected pair from the path alone.
 */
#include "base/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// A folder, a link to it, a file, and a link to the root.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/korvane-folder-test-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ + "/real/inner");
    fs::create_directory_symlink(root_ + "/real", root_ + "/link");
    fs::create_directory_symlink("/", root_ + "/to-root");
    std::ofstream(root_ + "/file") << "x";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The folder reached, as (device, inode), or nothing.
  std::optional<std::pair<dev_t, ino_t>> reached(const std::string& path, bool makeMissing) const {
    const base::UniqueFd folder = base::openFolderWithoutLinks(path, makeMissing);
    struct stat status;
    // The identity comes from the open descriptor, not from the path, so it describes what was
    // really opened.
    if (!folder.valid() || fstat(folder.get(), &status) != 0) return std::nullopt;
    return std::pair{status.st_dev, status.st_ino};
  }
  std::pair<dev_t, ino_t> identity(const std::string& path) const {
    struct stat status;
    // lstat reports a link itself, so a path ending in one would not take on its target's
    // identity.
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return {status.st_dev, status.st_ino};
  }

  std::string root_;
};

TEST_F(Folders, ReachesOnlyWhatNoLinkLeadsTo) {
  EXPECT_EQ(reached(root_ + "/real/inner", false), identity(root_ + "/real/inner"));
  EXPECT_EQ(reached(root_ + "//real/inner/", false), identity(root_ + "/real/inner"));
  EXPECT_EQ(reached("/", false), identity("/"));
  for (const std::string& refused : {root_ + "/link", root_ + "/link/inner", root_ + "/to-root", root_ + "/file",
                                     root_ + "/file/below", root_ + "/absent", std::string("tmp"), std::string()}) {
    EXPECT_EQ(reached(refused, false), std::nullopt) << refused;
  }
}

TEST_F(Folders, MakesWhatIsMissingBeyondTheLastFolderThatIsThere) {
  const std::string made = root_ + "/real/one/two";
  const auto got = reached(made, true);
  EXPECT_EQ(got, identity(made));
  struct stat status;
  ASSERT_EQ(stat((root_ + "/real/one").c_str(), &status), 0);
  // The umask can be read only by setting it, so the lambda sets it to 0 and puts it back at once.
  EXPECT_EQ(status.st_mode & 07777, 0700 & ~[] { const mode_t mask = umask(0); umask(mask); return mask; }());
  // Nothing is made beyond a link or a file.
  EXPECT_EQ(reached(root_ + "/link/made", true), std::nullopt);
  // Looked up through the real name, where a folder made by way of the link would appear.
  EXPECT_FALSE(fs::exists(root_ + "/real/made"));
  EXPECT_EQ(reached(root_ + "/file/made", true), std::nullopt);
}

}  // namespace
