// The drafts copied from where the last tokens written occurred before.
#include "platform/model/llama/drafts.h"

#include <gtest/gtest.h>

#include <vector>

using platform::llama::copiedDrafts;

namespace {

TEST(CopiedDrafts, FollowTheLatestEarlierOccurrenceOfTheLastTokens) {
  struct Case {
    std::vector<std::int32_t> history;
    std::size_t most;
    std::vector<std::int32_t> drafts;
  };
  const Case cases[] = {
      // The last three tokens seen before: what followed them there, at most `most`.
      {{1, 2, 3, 4, 5, 6, 9, 1, 2, 3}, 2, {4, 5}},
      {{1, 2, 3, 4, 5, 6, 9, 1, 2, 3}, 8, {4, 5, 6, 9, 1, 2, 3}},
      // The latest occurrence wins over an older one.
      {{1, 2, 3, 7, 1, 2, 3, 8, 1, 2, 3}, 1, {8}},
      // Only the last two seen before.
      {{5, 2, 3, 4, 9, 2, 3}, 2, {4, 9}},
      // Overlapping runs: a repeated token drafts itself.
      {{7, 7, 7}, 2, {7}},
      // Nothing seen before, too short, or no room.
      {{1, 2, 3, 4, 5}, 2, {}},
      {{3}, 2, {}},
      {{}, 2, {}},
      {{1, 2, 3, 1, 2}, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(copiedDrafts(c.history, c.most), c.drafts);
}

}  // namespace
