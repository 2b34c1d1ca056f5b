// A remembered check: which changes to what it looked at make a later run check again.
#include "platform/remembered_check.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "scoped_variable.h"

namespace {

namespace fs = std::filesystem;

// Runs a check repeatedly in forked processes and alters the files it looked at in between, to see
// which changes make its callback run again. SetUp points XDG_CACHE_HOME into a temporary
// directory before any fork, so what one run leaves for the next is on disk and not in a child's
// memory. run() returns whether the callback ran and the answer given, and the tests compare these
// strings in sequence, so the order of runs matters.
class RememberedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/remembered-check-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    write(dir + "/library", "a library");
    cache.emplace("XDG_CACHE_HOME", (dir + "/cache").c_str());
  }
  void TearDown() override { fs::remove_all(dir); }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // One run of the helper: a process of its own, which answers as a check that looks at
  // the library (read), at a place where none is (absent) and, when nested, at an inner
  // check's file. Says whether the check ran, and the answer.
  std::string run(const std::string& key, bool answer, std::int64_t settled = 0, bool nested = false) {
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      bool ran = false;
      const bool got = platform::rememberedCheck(
          key,
          [&] {
            ran = true;
            const int fd = open((dir + "/library").c_str(), O_RDONLY | O_CLOEXEC);
            // Once a test has taken the library away the open fails, and the note is still made,
            // with fd at -1.
            platform::noteRead(dir + "/library", fd);
            if (fd >= 0) close(fd);
            platform::noteLookedAt(dir + "/absent");
            if (nested)
              platform::rememberedCheck("inner", [&] {
                platform::noteLookedAt(dir + "/inner");
                return true;
              }, settled);
            return answer;
          },
          settled);
      base::writeAll(report[1], std::string(ran ? "ran" : "kept") + (got ? " true" : " false"));
      _exit(0);
    }
    // The parent has to drop its own write end before reading: with it open, a child that died
    // without writing would leave the read waiting for ever.
    close(report[1]);
    char text[32];
    const long got = base::readSome(report[0], text, sizeof text);
    close(report[0]);
    waitpid(child, nullptr, 0);
    return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : "nothing";
  }

  std::string dir;
  std::optional<ScopedVariable> cache;
};

TEST_F(RememberedCheck, ATrueAnswerHoldsUntilWhatItLookedAtChanges) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } changes[] = {
      {"the library rewritten", [](const std::string& d) { write(d + "/library", "a longer library"); }},
      {"the library replaced by one of its size",
       [](const std::string& d) {
         write(d + "/other", "b library");
         // Both texts are 9 bytes long, so the size stays equal while the rename puts a different
         // file under the old name.
         fs::rename(d + "/other", d + "/library");
       }},
      {"the library taken away", [](const std::string& d) { fs::remove(d + "/library"); }},
      {"a file where none was", [](const std::string& d) { write(d + "/absent", "found first"); }},
      {"the entry damaged",
       [](const std::string& d) {
         for (const auto& entry : fs::directory_iterator(d + "/cache/korvane-content-helper/installed-checks")) {
           std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
           // Opening for both in and out does not truncate, so the entry's other bytes stay as
           // they were.
           file.seekp(40);
           file.put('#');
         }
       }},
  };
  for (const auto& change : changes) {
    // Undoes the case before: with no cache the first run has nothing to go by, and both files are
    // back in their starting state.
    fs::remove_all(dir + "/cache");
    fs::remove(dir + "/absent");
    write(dir + "/library", "a library");
    EXPECT_EQ(run("tree", true), "ran true") << change.name;
    EXPECT_EQ(run("tree", true), "kept true") << change.name;
    change.change(dir);
    EXPECT_EQ(run("tree", true), "ran true") << change.name;
  }
}

TEST_F(RememberedCheck, OnlyASettledTrueAnswerForTheSameKeyIsKept) {
  EXPECT_EQ(run("refused", false), "ran false");
  EXPECT_EQ(run("refused", false), "ran false");
  // A file changed within the last hour, when that is how long it must have stood.
  EXPECT_EQ(run("fresh", true, 3'600'000'000'000), "ran true");
  // The library was written moments ago in SetUp, far less than the 3600 s asked for, so the first
  // run's true answer must not be reused.
  EXPECT_EQ(run("fresh", true, 3'600'000'000'000), "ran true");
  EXPECT_EQ(run("one", true), "ran true");
  EXPECT_EQ(run("other", true), "ran true");
  EXPECT_EQ(run("one", true), "kept true");
}

TEST_F(RememberedCheck, AnOuterAnswerRestsOnWhatAnInnerCheckLookedAt) {
  EXPECT_EQ(run("outer", true, 0, true), "ran true");
  EXPECT_EQ(run("outer", true, 0, true), "kept true");
  // Only the inner callback notes this path, yet its appearance must make the outer check run
  // again.
  write(dir + "/inner", "now there");
  EXPECT_EQ(run("outer", true, 0, true), "ran true");
}

}  // namespace
