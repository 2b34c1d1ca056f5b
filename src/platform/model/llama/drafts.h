// Drafts of the answer's next tokens, checked by evaluating them in one batch behind the
// token just chosen: where the last tokens written occur earlier in the prompt or the
// answer (an evidence quote copies the document), the tokens that followed them there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::llama {

// The tokens (at most `most`) that followed the latest earlier occurrence of the last
// three tokens of history, else of its last two; none when neither occurs earlier.
std::vector<std::int32_t> copiedDrafts(const std::vector<std::int32_t>& history, std::size_t most);

}  // namespace platform::llama
