/*
 * Exercises positional reads on an in-memory file in which the byte at each offset equals that
 * offset, so a read from the wrong place shows in the value. The fixture fills the file before
 * each test. The exact read delivers the whole range or fails, while the partial read returns how
 * many bytes it got, 0 at the end and -1 on an error, which a pipe provokes because it has no
 * offsets.
 */
#include "base/io.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace {

// An anonymous file holding 0, 1, 2, ... 99.
class FileAt : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 100; ++i) bytes_.push_back(static_cast<char>(i));
    ASSERT_TRUE(file_.valid());
    ASSERT_TRUE(base::writeAll(file_.get(), bytes_));
  }

  std::string bytes_;
  base::UniqueFd file_{memfd_create("io-test", MFD_CLOEXEC)};
};

TEST_F(FileAt, ReadExactlyTakesTheBytesAtTheOffsetOrFails) {
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    bool read;
  };
  const Case cases[] = {
      {0, 100, true}, {37, 10, true}, {90, 10, true}, {100, 0, true},
      {91, 10, false},  // the file ends one byte early
      {100, 1, false}, {1u << 20, 1, false},
  };
  for (const auto& c : cases) {
    // Filled with 0xFF, a value that the file never holds, so bytes left unread cannot pass for
    // data.
    std::string got(c.length, '\xFF');
    EXPECT_EQ(base::readExactlyAt(file_.get(), c.offset, got.data(), c.length), c.read) << c.offset << "+" << c.length;
    if (c.read) {
      EXPECT_EQ(got, bytes_.substr(c.offset, c.length)) << c.offset;
    }
  }
  // The descriptor's own offset is left where writing put it.
  EXPECT_EQ(lseek(file_.get(), 0, SEEK_CUR), 100);
}

TEST_F(FileAt, ReadSomeStopsAtTheEnd) {
  char buffer[64];
  // Only 100 - 60 = 40 bytes follow offset 60, fewer than the 64 asked for.
  EXPECT_EQ(base::readSomeAt(file_.get(), 60, buffer, sizeof buffer), 40);
  EXPECT_EQ(std::string(buffer, 40), bytes_.substr(60));
  EXPECT_EQ(base::readSomeAt(file_.get(), 100, buffer, sizeof buffer), 0);
}

TEST(ReadAt, ADescriptorWithoutOffsetsIsAnError) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const base::UniqueFd in(ends[0]), out(ends[1]);
  ASSERT_TRUE(base::writeAll(out.get(), "data"));
  char buffer[4];
  EXPECT_EQ(base::readSomeAt(in.get(), 0, buffer, sizeof buffer), -1);
  EXPECT_FALSE(base::readExactlyAt(in.get(), 0, buffer, sizeof buffer));
  EXPECT_FALSE(base::readExactlyAt(-1, 0, buffer, sizeof buffer));
}

}  // namespace
