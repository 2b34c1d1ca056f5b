// Whether batches of several queries give this model the logits of a token decoded alone,
// remembered between runs beside the kept prefixes: one small file per key (the model,
// the build, the CPU library and the context's settings), written by temporary file and
// rename. A missing, damaged or foreign file is no verdict; nothing prints, and a file
// that cannot be written only means the proof is made again next time.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace platform::llama {

std::optional<bool> rememberedBatches(const std::string& directory, std::string_view key);
void rememberBatches(const std::string& directory, std::string_view key, bool same);

}  // namespace platform::llama
