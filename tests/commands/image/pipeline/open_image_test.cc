// Opening: a file rewritten or growing while it is read must never be taken for the
// pinned file, and each kind of file is read with its own profile and density readers.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <span>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "commands/image/core/image_error.h"
#include "commands/image/pipeline/file_access.h"
#include "commands/image/pipeline/open_image.h"
#include "commands/image/protocol/validation.h"
#include "image_fixtures.h"

using namespace commands;

namespace {

namespace fs = std::filesystem;

struct ChangingFile : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() / ("korvane-open-" + std::to_string(getpid()));
    fs::create_directories(dir);
    path = (dir / "busy.jpg").string();
    // Large enough that a read takes many chunks.
    fixtures::writeFile(path, fixtures::Bytes(24 << 20, 0x5A));
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    identity = CreatedIdentity{status.st_dev, status.st_ino};
  }
  void TearDown() override { fs::remove_all(dir); }

  // Opens repeatedly while `change` runs on another thread; returns the messages seen.
  std::set<std::string> openWhile(void (*change)(int fd, std::atomic<bool>& stop)) {
    std::set<std::string> seen;
    int fd = ::open(path.c_str(), O_WRONLY);
    std::atomic<bool> stop{false};
    std::thread writer([&] { change(fd, stop); });
    for (int attempt = 0; attempt < 20 && !seen.count("input changed while it was read"); ++attempt) {
      try {
        openImage(path, profileWriting("png")->source, identity, ImageLimits{1 << 30, 1 << 30, 1000});
        seen.insert("opened");
      } catch (const ImageHelperError& error) {
        seen.insert(error.message());
      }
    }
    stop = true;
    writer.join();
    ::close(fd);
    return seen;
  }

  fs::path dir;
  std::string path;
  CreatedIdentity identity{};
};

TEST_F(ChangingFile, RewrittenInPlaceWithTheSameSize) {
  auto seen = openWhile([](int fd, std::atomic<bool>& stop) {
    const char byte = 0x5A;
    while (!stop) {
      (void)!pwrite(fd, &byte, 1, 12345);
      usleep(200);
    }
  });
  EXPECT_TRUE(seen.count("input changed while it was read"));
  // A read that happened to fall between two writes still sees an unchanged file,
  // which is then refused for what it is (not a JPEG): never any other outcome.
  seen.erase("input changed while it was read");
  seen.erase("unexpected image format");
  EXPECT_TRUE(seen.empty()) << *seen.begin();
}

TEST_F(ChangingFile, GrowingDuringTheRead) {
  auto seen = openWhile([](int fd, std::atomic<bool>& stop) {
    const char bytes[4096] = {};
    off_t end = lseek(fd, 0, SEEK_END);
    while (!stop) {
      (void)!pwrite(fd, bytes, sizeof bytes, end);
      end += sizeof bytes;
      usleep(200);
    }
  });
  EXPECT_TRUE(seen.count("input changed while it was read"));
  seen.erase("input changed while it was read");
  seen.erase("unexpected image format");
  EXPECT_TRUE(seen.empty()) << *seen.begin();
}

TEST(OpenImage, NotARegularFile) {
  const fs::path dir = fs::temp_directory_path() / ("korvane-fifo-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string fifo = (dir / "pipe.jpg").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct stat status;
  ASSERT_EQ(stat(fifo.c_str(), &status), 0);
  try {
    openImage(fifo, profileWriting("png")->source, CreatedIdentity{status.st_dev, status.st_ino}, ImageLimits{100, 100, 100});
    ADD_FAILURE() << "a FIFO was opened as an image";
  } catch (const ImageHelperError& error) {
    EXPECT_EQ(error.message(), "input does not match its expected regular-file identity");
  }
  fs::remove_all(dir);
}

// One file opened as each kind of the profiles table gets that kind's readers: the JPEG
// source of a PNG reads its density as the PNG will carry it, the JPEG output of a HEIC
// in whole dots per inch; an untagged file is sRGB, or refused where a profile is required.
TEST(OpenImage, EachKindReadsWithItsOwnReaders) {
  const fs::path dir = fs::temp_directory_path() / ("korvane-kinds-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto srgb = platform::srgbProfileBytes();
  ASSERT_TRUE(srgb);
  const fixtures::Bytes profile(srgb->begin(), srgb->end());
  const fixtures::Bytes jpeg = fixtures::encodeJpeg(4, 3, fixtures::distinctPixels(4, 3, 3),
                                                    {.densityUnit = 1, .xDensity = 72, .yDensity = 96});
  struct Case {
    const char* name;
    fixtures::Bytes bytes;
    const ImageKind& kind;
    std::string failure;  // "" when it opens
    const char* iccSource;
    std::optional<Density> density;
  } cases[] = {
      {"tagged JPEG source", fixtures::withSegmentsAfterSOI(jpeg, fixtures::iccSegments(profile)),
       profileWriting("png")->source, "", "embedded", Density{{72009, 1000}, {24003, 250}}},
      {"tagged JPEG output", fixtures::withSegmentsAfterSOI(jpeg, fixtures::iccSegments(profile)),
       profileWriting("jpg")->output, "", "embedded", Density{{72, 1}, {96, 1}}},
      {"untagged JPEG source", jpeg, profileWriting("png")->source, "", "missing", Density{{72009, 1000}, {24003, 250}}},
      {"untagged gray JPEG", fixtures::encodeJpeg(4, 3, fixtures::distinctPixels(4, 3, 1), {.components = 1}),
       profileWriting("png")->source, "unprofiled_grayscale", "", std::nullopt},
      {"untagged PNG output", fixtures::encodePng(4, 3, fixtures::distinctPixels(4, 3, 3)), profileWriting("png")->output,
       "PNG has no embedded ICC profile", "", std::nullopt},
      {"PNG as a JPEG source", fixtures::encodePng(4, 3, fixtures::distinctPixels(4, 3, 3)),
       profileWriting("png")->source, "unexpected image format", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    fixtures::writeFile(path, c.bytes);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    try {
      const OpenedImage opened = openImage(path, c.kind, CreatedIdentity{status.st_dev, status.st_ino},
                                           ImageLimits{1 << 20, 1 << 20, 1000});
      EXPECT_EQ("", c.failure) << c.name;
      EXPECT_EQ(opened.iccSource, c.iccSource) << c.name;
      EXPECT_EQ(opened.iccData, profile) << c.name;
      EXPECT_EQ(opened.density, c.density) << c.name;
    } catch (const ImageHelperError& error) {
      EXPECT_EQ(error.message(), c.failure) << c.name;
    }
  }
  fs::remove_all(dir);
}

// What every way of writing an output must do: a write cut short (here by the file-size
// limit, as a full disk would) leaves nothing behind and the process lives to reply; a
// whole one is kept with its identity and mode 0600; an existing name is never replaced.
void checkExclusiveWrites(const fs::path& dir) {
  struct stat parent;
  ASSERT_EQ(stat(dir.c_str(), &parent), 0);
  const CreatedIdentity parentIdentity{parent.st_dev, parent.st_ino};
  const std::vector<std::uint8_t> bytes(1 << 20, 0x42);
  const auto message = [&](const std::string& name, std::span<const std::uint8_t> data) {
    try {
      writeExclusive(data, (dir / name).string(), parentIdentity);
    } catch (const ImageHelperError& error) {
      return error.message();
    }
    return std::string();
  };

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string cut = message("out.png", bytes);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(cut, "cannot write the private output");
  EXPECT_TRUE(fs::is_empty(dir));

  // Within the limit the same call writes the whole file and keeps it.
  const CreatedIdentity created = writeExclusive(bytes, (dir / "whole.png").string(), parentIdentity);
  struct stat whole;
  ASSERT_EQ(stat((dir / "whole.png").c_str(), &whole), 0);
  EXPECT_EQ(whole.st_ino, created.inode);
  EXPECT_EQ(whole.st_size, static_cast<off_t>(bytes.size()));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(whole.st_mode & 07777, 0600 & ~mask);

  // A file or a link already there stays as it was.
  const std::vector<std::uint8_t> other(10, 0x17);
  EXPECT_EQ(message("whole.png", other), "output_path already exists");
  EXPECT_EQ(fs::file_size(dir / "whole.png"), bytes.size());
  fs::create_symlink(dir / "target.png", dir / "link.png");
  EXPECT_EQ(message("link.png", other), "output_path already exists");
  EXPECT_FALSE(fs::exists(dir / "target.png"));
}

fs::path emptyFolder(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("korvane-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(WriteExclusive, WritesWholeFilesOrNothing) {
  const fs::path dir = emptyFolder("exclusive");
  checkExclusiveWrites(dir);
  fs::remove_all(dir);
}

// Refuses unnamed files the way a file system without them does.
void refuseUnnamedFiles() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    _exit(2);
}

TEST(WriteExclusive, WithoutUnnamedFilesTheFileIsCreatedAtItsName) {
  const fs::path dir = emptyFolder("named");
  EXPECT_EXIT(
      {
        refuseUnnamedFiles();
        EXPECT_LT(open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600), 0);
        EXPECT_EQ(errno, EOPNOTSUPP);
        checkExclusiveWrites(dir);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

}  // namespace
