// The folder of kept prefix states: what it hands back is exactly what was stored under
// the same key, anything else is a miss that the next store repairs, and the bound
// removes the least recently used entries.
#include "platform/model/llama/prefix_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/io.h"

namespace fs = std::filesystem;
using platform::llama::PrefixCache;

namespace {

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-prefix-cache-XXXXXX";
    root_ = mkdtemp(pattern);
    directory_ = root_ + "/nested/states";
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::function<bool(int)> writing(const std::string& state) {
    return [state](int fd) { return base::writeAll(fd, state); };
  }
  std::string entryPath(const std::string& key) const { return directory_ + "/" + PrefixCache::fileName(key); }

  // The state the entry for key hands back, or nothing.
  std::optional<std::string> found(const PrefixCache& cache, const std::string& key) const {
    auto entry = cache.find(key);
    if (!entry) return std::nullopt;
    std::string state(entry->stateBytes, '\0');
    if (!base::readExactlyAt(entry->file.get(), 0, state.data(), state.size())) return std::nullopt;
    return state;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(directory_)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_, directory_;
};

TEST_F(Folder, WhatWasStoredComesBackUnderItsKeyOnly) {
  const PrefixCache cache(directory_, 1 << 20);
  const std::string key = std::string("key with \0 and tokens", 21), state(100000, 'x');
  EXPECT_FALSE(cache.find(key));
  ASSERT_TRUE(cache.store(key, state.size(), writing(state)));
  EXPECT_EQ(found(cache, key), state);
  EXPECT_EQ(files(), std::vector<std::string>{PrefixCache::fileName(key)});  // no temporary file left
  // Another key is another entry; a longer or shorter key is not this one.
  EXPECT_FALSE(cache.find(key + "!"));
  EXPECT_FALSE(cache.find(key.substr(1)));
  // A store replaces the entry whole.
  ASSERT_TRUE(cache.store(key, 10, writing("short now")));
  EXPECT_EQ(found(cache, key), "short now");
  // Without a folder nothing is kept.
  const PrefixCache none("", 1 << 20);
  EXPECT_FALSE(none.store(key, 1, writing("x")));
  EXPECT_FALSE(none.find(key));
}

TEST_F(Folder, ADamagedOrForeignEntryIsAMissAndTheNextStoreReplacesIt) {
  const PrefixCache cache(directory_, 1 << 20);
  const std::string key = "the prefix's key", other = "another prefix's key";
  std::string state(70000, '\0');
  for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(cache.store(key, state.size(), writing(state)));
  ASSERT_TRUE(cache.store(other, state.size(), writing(state + "x")));
  const std::string good = [&] {
    std::ifstream in(entryPath(key), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string foreign = [&] {
    std::ifstream in(entryPath(other), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"cut in the trailer", good.substr(0, good.size() - 5)},
      {"cut in the state", good.substr(0, 1000)},
      {"the state with a byte after it", good + "x"},
      {"another key's entry under this name", foreign},
  };
  for (const std::size_t at : {std::size_t{0}, state.size() / 2, state.size() - 1, state.size() + 3, good.size() - 30,
                               good.size() - 1}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    cases.push_back({"one bit changed", flipped});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(entryPath(key), std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_FALSE(cache.find(key));
    ASSERT_TRUE(cache.store(key, state.size(), writing(state)));
    EXPECT_EQ(found(cache, key), state);
  }
}

TEST_F(Folder, OnlyARegularFileIsRead) {
  const PrefixCache cache(directory_, 1 << 20);
  const std::string key = "key", state = "state";
  ASSERT_TRUE(cache.store(key, state.size(), writing(state)));
  const std::string real = directory_ + "/real";
  fs::rename(entryPath(key), real);
  // A link to a good entry, a FIFO (which must not hang the reader) and a folder.
  fs::create_symlink(real, entryPath(key));
  EXPECT_FALSE(cache.find(key));
  fs::remove(entryPath(key));
  ASSERT_EQ(mkfifo(entryPath(key).c_str(), 0600), 0);
  EXPECT_FALSE(cache.find(key));
  fs::remove(entryPath(key));
  fs::create_directory(entryPath(key));
  EXPECT_FALSE(cache.find(key));
  fs::remove(entryPath(key));
  // Replaced by the next store whatever was there.
  ASSERT_EQ(mkfifo(entryPath(key).c_str(), 0600), 0);
  ASSERT_TRUE(cache.store(key, state.size(), writing(state)));
  EXPECT_EQ(found(cache, key), state);
}

TEST_F(Folder, AFailedWriteKeepsNothing) {
  const PrefixCache cache(directory_, 1000);
  EXPECT_FALSE(cache.store("key", 10, [](int fd) { return base::writeAll(fd, "partial") && false; }));
  EXPECT_FALSE(cache.find("key"));
  EXPECT_TRUE(files().empty());
  // A state that alone passes the bound, announced or as written, is not kept either.
  EXPECT_FALSE(cache.store("key", 1000, writing("x")));
  EXPECT_FALSE(cache.store("key", 10, writing(std::string(2000, 'x'))));
  EXPECT_TRUE(files().empty());
}

TEST_F(Folder, TheBoundRemovesTheLeastRecentlyUsed) {
  // Room for three entries of this size, not four.
  const std::string state(1000, 's');
  const PrefixCache cache(directory_, 3 * 1100);
  const std::vector<std::string> keys = {"first", "second", "third", "fourth", "fifth"};
  // Stored a second apart in the past, oldest first.
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(cache.store(keys[i], state.size(), writing(state)));
    const timespec at[2] = {{1000 + static_cast<time_t>(i), 0}, {1000 + static_cast<time_t>(i), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, entryPath(keys[i]).c_str(), at, 0), 0);
  }
  // The oldest was just used: the second goes when the fourth comes.
  ASSERT_TRUE(found(cache, keys[0]));
  ASSERT_TRUE(cache.store(keys[3], state.size(), writing(state)));
  EXPECT_TRUE(cache.find(keys[0]));
  EXPECT_FALSE(cache.find(keys[1]));
  EXPECT_TRUE(cache.find(keys[2]));
  EXPECT_TRUE(cache.find(keys[3]));
  // A temporary file of a run that ended long ago goes too; a fresh one may be in use.
  // So does a batches verdict's; the verdict itself is no entry and stays.
  const std::string abandoned = entryPath("x") + ".abcdef", fresh = entryPath("y") + ".ghijkl";
  const std::string verdict = directory_ + "/batches-0123456789abcdef", abandonedVerdict = verdict + ".mnopqr";
  for (const auto& path : {abandoned, fresh, verdict, abandonedVerdict}) std::ofstream(path) << "partial";
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  for (const auto& path : {abandoned, verdict, abandonedVerdict}) ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  ASSERT_TRUE(cache.store(keys[4], state.size(), writing(state)));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(abandonedVerdict));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(verdict));
  EXPECT_EQ(files().size(), 5u);  // three entries, the fresh temporary file and the verdict
}

}  // namespace
