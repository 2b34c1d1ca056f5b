/*
 * Proposes the tokens that followed an earlier occurrence of the history's last three tokens, or
 * of its last two when three find nothing.
 */
#include "platform/model/llama/drafts.h"

#include <algorithm>

namespace platform::llama {

std::vector<std::int32_t> copiedDrafts(const std::vector<std::int32_t>& history, std::size_t most) {
  const std::size_t size = history.size();
  for (std::size_t n = 3; n >= 2; --n) {
    if (size <= n || most == 0) continue;
    const auto tail = history.end() - static_cast<std::ptrdiff_t>(n);
    // Latest first: the answer's own recent words, then the prompt from its end.
    for (std::size_t start = size - n; start-- > 0;) {
      if (!std::equal(tail, history.end(), history.begin() + static_cast<std::ptrdiff_t>(start))) continue;
      // Since start is below size - n, at least one token follows. History 5 6 7 8 5 6 7 with most
      // 2 matches at start 0, so from is 3 and the drafts are 8 5.
      const std::size_t from = start + n;
      const std::size_t count = std::min(most, size - from);
      return {history.begin() + static_cast<std::ptrdiff_t>(from),
              history.begin() + static_cast<std::ptrdiff_t>(from + count)};
    }
  }
  return {};
}

}  // namespace platform::llama
