// The verdict on the model file remembered between runs: it must say exactly what
// reading the header says, for the file as it is now, or not be used at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "model_fixtures.h"
#include "platform/model/model_verdict.h"
#include "platform/model/gguf.h"
#include "platform/model/runtime_support.h"
#include "read_file.h"
#include "scoped_variable.h"

namespace fs = std::filesystem;

namespace {

using platform::GgufState;
using platform::ModelFileVerdict;
using platform::ModelVerdictCache;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string variantBytes(const char* file) {
  return readFileText(std::string(KORVANE_MODEL_FIXTURES) + "/" + tinyVariantDirectory + "/" + file);
}

// Moves the file's modification time by seconds, as a copy that keeps times would.
void shiftModificationTime(const std::string& path, int seconds) {
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  timespec times[2] = {status.st_atim, status.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class VerdictCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-verdict-test-XXXXXX";
    directory_ = mkdtemp(pattern);
    // Files here are judged the moment they are written; the settling time has its own test.
    cache_ = {directory_ + "/cache/korvane-content-helper/model-verdict", "build-one", 0};
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::string install(const std::string& name, const std::string& bytes) {
    const std::string path = directory_ + "/" + name;
    writeFile(path, bytes);
    return path;
  }

  // What reading the header says, with no cache at all.
  static ModelFileVerdict truth(const std::string& path) {
    const platform::GgufCheck check = platform::checkGgufFile(path);
    return {check.state, check.fileBytes, platform::runtimeRunsModel(check), false};
  }

  static void expectTruth(const ModelFileVerdict& verdict, const std::string& path) {
    const ModelFileVerdict expected = truth(path);
    EXPECT_EQ(verdict.state, expected.state);
    EXPECT_EQ(verdict.fileBytes, expected.fileBytes);
    EXPECT_EQ(verdict.runnable, expected.runnable);
  }

  std::string directory_;
  ModelVerdictCache cache_;
};

TEST_F(VerdictCache, OnlyCompleteFilesAreRememberedAndTheVerdictIsTheHeaders) {
  struct Case {
    std::string name;
    std::string bytes;
    bool remembered;
  };
  std::vector<Case> cases;
  for (const TinyVariant& variant : tinyVariants) cases.push_back({variant.file, variantBytes(variant.file), true});
  const std::string model = variantBytes(tinyVariants[0].file);
  cases.push_back({"cut in the header", model.substr(0, 600), false});
  cases.push_back({"cut in the weights", model.substr(0, model.size() - 1), false});
  cases.push_back({"empty", "", false});
  cases.push_back({"not a GGUF", "not a model, just text", false});
  std::string otherVersion = model;
  otherVersion[4] = 9;
  cases.push_back({"another GGUF version", otherVersion, false});

  int runnable = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A file of its own each: a rewrite of one path could keep its times within a clock tick.
    const std::string path = install(std::to_string(i) + ".gguf", c.bytes);
    const ModelFileVerdict first = platform::checkModelFile(path, cache_);
    EXPECT_FALSE(first.remembered);
    expectTruth(first, path);
    const ModelFileVerdict second = platform::checkModelFile(path, cache_);
    EXPECT_EQ(second.remembered, c.remembered);
    expectTruth(second, path);
    runnable += second.runnable && second.remembered;
  }
  // Both verdicts were remembered, and each write replaced the file whole.
  EXPECT_GT(runnable, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(cache_.file).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(VerdictCache, AChangedFileIsCheckedAgain) {
  const std::string model = variantBytes("llama.gguf");
  const std::string unrunnable = variantBytes("integer-matrix.gguf");
  ASSERT_EQ(model.size(), unrunnable.size());  // the rewrite below keeps the size
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    GgufState state;
    bool runnable;
  };
  const Case cases[] = {
      {"cut while being copied again", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 100000), 0); },
       GgufState::incomplete, false},
      {"grown by bytes after the weights",
       [](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << std::string(64, '\0'); },
       GgufState::complete, true},
      {"rewritten in place with a model the runtime cannot run, same size",
       [&](const std::string& path) {
         writeFile(path, unrunnable);
         shiftModificationTime(path, 1);
       },
       GgufState::complete, false},
      {"replaced by renaming another file over it",
       [&](const std::string& path) {
         const std::string other = install("other.gguf", unrunnable);
         ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
       },
       GgufState::complete, false},
      {"its modification time set back, as a copy keeping times does",
       [](const std::string& path) { shiftModificationTime(path, -3600); }, GgufState::complete, true},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file of its own each: a new file could take a removed one's inode number.
    const std::string path = install("model-" + std::to_string(++file) + ".gguf", model);
    platform::checkModelFile(path, cache_);
    ASSERT_TRUE(platform::checkModelFile(path, cache_).remembered);
    c.change(path);
    const ModelFileVerdict changed = platform::checkModelFile(path, cache_);
    EXPECT_FALSE(changed.remembered);
    EXPECT_EQ(changed.state, c.state);
    EXPECT_EQ(changed.runnable, c.runnable);
    expectTruth(changed, path);
    // The new verdict is remembered in turn, unless the file is incomplete.
    EXPECT_EQ(platform::checkModelFile(path, cache_).remembered, c.state == GgufState::complete);
  }
}

TEST_F(VerdictCache, ADamagedOrForeignEntryIsIgnoredAndReplaced) {
  const std::string path = install("model.gguf", variantBytes("llama.gguf"));
  ASSERT_TRUE(truth(path).runnable);
  platform::checkModelFile(path, cache_);
  const std::string entry = readFileText(cache_.file);
  ASSERT_FALSE(entry.empty());
  ASSERT_EQ(entry.back(), '\n');
  const std::size_t verdictAt = entry.rfind(' ') - 1;
  ASSERT_EQ(entry[verdictAt], '1');

  struct Case {
    const char* what;
    std::string contents;
  };
  std::string flipped = entry;
  flipped[verdictAt] = '0';
  std::string otherChecksum = entry;
  otherChecksum[entry.size() - 2] = otherChecksum[entry.size() - 2] == '0' ? '1' : '0';
  const Case cases[] = {
      {"empty", ""},
      {"not an entry", "korvane-model-verdict/1\n"},
      {"cut by one byte", entry.substr(0, entry.size() - 1)},
      {"cut in the middle", entry.substr(0, entry.size() / 2)},
      {"the verdict flipped", flipped},
      {"the checksum changed", otherChecksum},
      {"the entry twice", entry + entry},
      {"binary garbage", std::string(300, '\xff')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(cache_.file, c.contents);
    const ModelFileVerdict verdict = platform::checkModelFile(path, cache_);
    EXPECT_FALSE(verdict.remembered);
    EXPECT_TRUE(verdict.runnable);
    EXPECT_EQ(readFileText(cache_.file), entry);
    EXPECT_TRUE(platform::checkModelFile(path, cache_).remembered);
  }

  // An entry of another build or runtime is not this one's verdict.
  ModelVerdictCache otherBuild = cache_;
  otherBuild.identity = "build-two";
  EXPECT_FALSE(platform::checkModelFile(path, otherBuild).remembered);
  EXPECT_TRUE(platform::checkModelFile(path, otherBuild).remembered);
  EXPECT_FALSE(platform::checkModelFile(path, cache_).remembered);

  // A cache that cannot be read or written costs time, never the answer.
  fs::remove(cache_.file);
  fs::create_directory(cache_.file);
  for (int run = 0; run < 2; ++run) {
    const ModelFileVerdict verdict = platform::checkModelFile(path, cache_);
    EXPECT_FALSE(verdict.remembered);
    EXPECT_TRUE(verdict.runnable);
  }
}

// What the model commands do around each exchange: the header check, then a crash of
// the runtime or an answer.
TEST_F(VerdictCache, ACrashMakesTheFileUnrunnableOnlyWhenItRepeatsWithNoAnswerBetween) {
  struct Case {
    const char* events;  // c: a crash, a: an answer, h: the header checked before a load
    bool runnable;
  };
  const Case cases[] = {
      {"c", true}, {"cc", false}, {"hchc", false}, {"cac", true}, {"cacc", false}, {"chahc", true}, {"a", true},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    const std::string path = install("model-" + std::to_string(++file) + ".gguf", variantBytes("llama.gguf"));
    const base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    for (const char* event = c.events; *event; ++event) {
      if (*event == 'c') platform::rememberCrash(fd.get(), cache_);
      if (*event == 'a') platform::rememberAnswered(fd.get(), cache_);
      if (*event == 'h') platform::checkModelDescriptor(fd.get(), cache_, platform::CacheUse::refusalsOnly);
    }
    const ModelFileVerdict verdict = platform::checkModelDescriptor(fd.get(), cache_, platform::CacheUse::verdicts);
    EXPECT_EQ(verdict.runnable, c.runnable);
    EXPECT_EQ(verdict.state, GgufState::complete);
    // What the model commands would refuse before loading the file again.
    const ModelFileVerdict beforeLoad =
        platform::checkModelDescriptor(fd.get(), cache_, platform::CacheUse::refusalsOnly);
    EXPECT_EQ(beforeLoad.runnable, c.runnable);
    EXPECT_EQ(beforeLoad.remembered, !c.runnable);
  }
}

TEST_F(VerdictCache, NothingIsRememberedWithoutASettledFileAPlaceOrAnIdentity) {
  const std::string path = install("model.gguf", variantBytes("llama.gguf"));
  ModelVerdictCache justChanged = cache_;
  justChanged.settledNanoseconds = std::int64_t{3600} * 1'000'000'000;
  ModelVerdictCache noIdentity = cache_;
  noIdentity.identity.clear();
  ModelVerdictCache nowhere = cache_;
  nowhere.file.clear();
  const std::string blocker = directory_ + "/a-file";
  writeFile(blocker, "");
  ModelVerdictCache underAFile = cache_;
  underAFile.file = blocker + "/korvane-content-helper/model-verdict";
  for (const ModelVerdictCache* cache : {&justChanged, &noIdentity, &nowhere, &underAFile}) {
    SCOPED_TRACE(cache->file + " " + cache->identity);
    for (int run = 0; run < 2; ++run) {
      const ModelFileVerdict verdict = platform::checkModelFile(path, *cache);
      EXPECT_FALSE(verdict.remembered);
      EXPECT_TRUE(verdict.runnable);
    }
  }
  EXPECT_FALSE(fs::exists(cache_.file));
}

TEST_F(VerdictCache, TheProcessCacheIsTheUsersAndNamesTheBuildAndTheRuntime) {
  const std::string module = install("korvane-model.so", "a module");
  ScopedVariable home("HOME", directory_.c_str());
  {
    const std::string elsewhere = directory_ + "/elsewhere/cache";
    ScopedVariable cacheHome("XDG_CACHE_HOME", elsewhere.c_str());
    EXPECT_EQ(platform::modelVerdictCache(module).file, elsewhere + "/korvane-content-helper/model-verdict");
  }
  {
    // A link on the way would hand the folder it points to over to the confined command.
    fs::create_directory_symlink(directory_, directory_ + "/linked");
    ScopedVariable cacheHome("XDG_CACHE_HOME", (directory_ + "/linked").c_str());
    EXPECT_EQ(platform::modelVerdictCache(module).file, "");
    EXPECT_FALSE(fs::exists(directory_ + "/korvane-content-helper"));
  }
  for (const char* ignored : {"relative/cache", ""}) {
    ScopedVariable cacheHome("XDG_CACHE_HOME", ignored);
    EXPECT_EQ(platform::modelVerdictCache(module).file, directory_ + "/.cache/korvane-content-helper/model-verdict");
  }
  const ModelVerdictCache cache = platform::modelVerdictCache(module);
  // The test program, like the helper, is linked with a build ID.
  ASSERT_FALSE(cache.identity.empty());
  EXPECT_EQ(cache.identity.find_first_of(" \t\n"), std::string::npos);
  EXPECT_EQ(platform::modelVerdictCache(module).identity, cache.identity);
  shiftModificationTime(module, 1);
  EXPECT_NE(platform::modelVerdictCache(module).identity, cache.identity);
  EXPECT_TRUE(platform::modelVerdictCache(directory_ + "/no-module").identity.empty());
}

}  // namespace
