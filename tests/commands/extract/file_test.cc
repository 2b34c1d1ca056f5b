// A file is opened only when it is still the regular file whose attributes passed the
// checks: anything swapped in between is refused, and nothing waits on a FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "commands/extract/file.h"

using namespace commands;

namespace {

namespace fs = std::filesystem;

// Each test starts with letter.pdf holding the 14 bytes "%PDF-1.4 first"; the sizes used in the
// tests below are measured against that.
class OpenChecked : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("extract-file-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "letter.pdf").string();
    write(path_, "%PDF-1.4 first");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Truncates and rewrites an existing file in place, so its inode stays the same; the last test
  // relies on this. The temporary stream closes at the end of the statement, so the bytes are in
  // the file when write returns.
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  FileAddress addressOf(const std::string& path) {
    struct stat info;
    // lstat describes the path itself and does not follow a link. The result stands for the
    // earlier check: device, inode and size as they were at that moment.
    EXPECT_EQ(lstat(path.c_str(), &info), 0);
    return FileAddress{path, info.st_dev, info.st_ino, info.st_size};
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(OpenChecked, OpensTheFileThatWasChecked) {
  auto file = openChecked(addressOf(path_));
  ASSERT_TRUE(file);
  // Zeroed and longer than the five bytes read, so the text is terminated when it becomes a
  // std::string.
  char buffer[8] = {};
  EXPECT_EQ(pread(file->get(), buffer, 5, 0), 5);
  EXPECT_EQ(std::string(buffer), "%PDF-");
  auto bytes = readWhole(*file, 14);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "%PDF-1.4 first");
}

TEST_F(OpenChecked, RefusesWhatWasSwappedInAfterTheCheck) {
  const std::string other = (dir_ / "other").string();
  // Each swap runs between reading the attributes and opening.
  const std::pair<const char*, void (*)(const std::string&, const std::string&)> swaps[] = {
      {"another file of the same size", [](const std::string& path, const std::string& other) {
         // Also 14 bytes long, so the size cannot give the swap away; the file's identity has to.
         write(other, "%PDF-1.4 other");
         fs::rename(other, path);
       }},
      {"a FIFO", [](const std::string& path, const std::string&) {
         fs::remove(path);
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       }},
      {"a link to a copy", [](const std::string& path, const std::string& other) {
         // The bytes reached through the path stay identical; only the link in the way is new.
         fs::copy_file(path, other);
         fs::remove(path);
         fs::create_symlink(other, path);
       }},
      {"the same file grown", [](const std::string& path, const std::string&) {
         // Device and inode stay the same here, and only the size changes, from 14 to 22.
         std::ofstream(path, std::ios::binary | std::ios::app) << "appended";
       }},
      {"nothing", [](const std::string& path, const std::string&) { fs::remove(path); }},
  };
  for (const auto& [name, swap] : swaps) {
    SCOPED_TRACE(name);
    // Clears what the previous swap left. Writing to a leftover FIFO would block, and writing
    // through a leftover link would change the other file.
    fs::remove_all(path_);
    fs::remove_all(other);
    write(path_, "%PDF-1.4 first");
    // Has to be read before the swap, or the address would describe the new file and opening it
    // would be right.
    const FileAddress address = addressOf(path_);
    swap(path_, other);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(openChecked(address));
    // Catches an open that waits for a FIFO writer and gives up only after a while.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

TEST_F(OpenChecked, EmptyFileReadsAsNoBytes) {
  write(path_, "");
  auto file = openChecked(addressOf(path_));
  ASSERT_TRUE(file);
  auto bytes = readWhole(*file, 0);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
}

TEST_F(OpenChecked, FileRewrittenInPlaceAfterOpeningIsNotRead) {
  // An editor saving over the file: truncated, then written again shorter or longer.
  for (const std::string now : {"", "%PDF", "%PDF-1.4 first and more"}) {
    SCOPED_TRACE(now);
    write(path_, "%PDF-1.4 first");
    auto file = openChecked(addressOf(path_));
    ASSERT_TRUE(file);
    write(path_, now);
    EXPECT_FALSE(readWhole(*file, 14));
  }
}

}  // namespace
