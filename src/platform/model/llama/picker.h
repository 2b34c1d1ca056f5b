// The choice of each answer token: greedy, behind the answer grammar and the UTF-8
// guard, never an end-of-generation token (the answer ends when its JSON closes).
#pragma once
#include <llama.h>

#include <cstdint>
#include <array>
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
  // when no token is admitted. Ties go to the lower token id. The best token is tried
  // alone first; only when it is refused is the vocabulary masked, so a large vocabulary
  // costs nothing on the usual step. Then only the tokens whose text may begin here are
  // masked (a printable character the grammar refuses alone refuses every token that
  // begins with it), best first, a stretch at a time, up to the first stretch that holds
  // an admitted token.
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
  int64_t refusedPicks = 0;   // steps that masked the vocabulary: the best token was refused

 private:
  std::optional<llama_token> pickUnder(llama_token best, const float* logits);
  bool admits(llama_token token, float logit);
  const std::vector<llama_token>& characterTokens();
  // Whether a token whose text begins with each byte may be admitted now.
  std::array<bool, 256> mayBegin();

  const llama_vocab* vocab_;
  llama_sampler* grammar_;
  llama_token size_;
  std::vector<std::string> pieces_;
  std::vector<bool> known_;
  std::vector<llama_token_data> candidates_;
  std::vector<llama_token> characterTokens_;  // printable ASCII, from ' ' on; -1: none
  // Every token by its text's first byte, and those without text; made at the first mask.
  std::array<std::vector<llama_token>, 256> byFirstByte_;
  std::vector<llama_token> withoutText_;
  bool sorted_ = false;
  Utf8Guard guard_;
};

}  // namespace platform::llama
