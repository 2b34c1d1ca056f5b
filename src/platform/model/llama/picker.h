// The choice of each answer token: greedy, behind the answer grammar and the UTF-8
// guard, never an end-of-generation token (the answer ends when its JSON closes).
#pragma once
#include <llama.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/llama/answer_text.h"

namespace platform::llama {

class Picker {
 public:
  // grammar: a grammar sampler over vocab, advanced only through take().
  Picker(const llama_vocab* vocab, llama_sampler* grammar);

  // The admitted token of highest logit (logits: one per vocabulary token), or nothing
  // when no token is admitted. The best token is tried alone first; only when it is
  // refused is the whole vocabulary masked, so a large vocabulary costs nothing on the
  // usual step. Ties go to the lower token id.
  std::optional<llama_token> pick(const float* logits);

  // Moves the grammar and the guard past token.
  void take(llama_token token);

  // The token's text as the answer spells it, looked up once per token.
  const std::string& piece(llama_token token);

  // The text the grammar admits as the only continuation from here, at most most
  // characters: printable ASCII offered a character at a time (through the vocabulary's
  // one-character tokens) to a copy of the grammar, while it admits exactly one. The
  // grammar itself does not move.
  std::string forcedText(std::size_t most);

  double grammarSeconds = 0;  // spent in the grammar and the UTF-8 guard
  int64_t refusedPicks = 0;   // steps that masked the whole vocabulary

 private:
  std::optional<llama_token> pickUnder(llama_token best, const float* logits);
  bool admits(llama_token token, float logit);

  const llama_vocab* vocab_;
  llama_sampler* grammar_;
  llama_token size_;
  std::vector<std::string> pieces_;
  std::vector<bool> known_;
  std::vector<llama_token_data> candidates_;
  std::vector<llama_token> characterTokens_;  // printable ASCII, from ' ' on; -1: none
  Utf8Guard guard_;
};

}  // namespace platform::llama
