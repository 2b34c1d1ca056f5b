/*
 * Chooses one answer token at a time from a step's logits. The highest logit is tested alone
 * first; if it is refused, the vocabulary is filtered by first byte and by the guard, and the
 * survivors go to the grammar in growing stretches. pick and forcedText leave the grammar and the
 * guard where they are, so take must follow with the chosen token before the next pick. Token
 * texts and the two lookup tables are filled on first use and then kept.
 */
#include "platform/model/llama/picker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace platform::llama {

namespace {

// Adds the time from construction to destruction to a total.
class Stopwatch {
 public:
  explicit Stopwatch(double& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  ~Stopwatch() { total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  double& total_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

Picker::Picker(const llama_vocab* vocab, llama_sampler* grammar)
    : vocab_(vocab), grammar_(grammar), size_(llama_vocab_n_tokens(vocab)), pieces_(static_cast<std::size_t>(size_)),
      known_(static_cast<std::size_t>(size_), false) {}

std::optional<llama_token> Picker::pick(const float* logits) {
  llama_token best = 0;
  // The strict comparison leaves a tie with the lower id. If logits[0] is not a number, no
  // comparison succeeds and token 0 stays best; admits then refuses it, and the masked search,
  // which skips such logits, makes the choice.
  for (llama_token t = 1; t < size_; ++t)
    if (logits[t] > logits[best]) best = t;
  const Stopwatch timed(grammarSeconds);
  return pickUnder(best, logits);
}

// The grammar and the guard must move by the same token, or they would judge the next pick from
// different places in the answer.
void Picker::take(llama_token token) {
  const Stopwatch timed(grammarSeconds);
  llama_sampler_accept(grammar_, token);
  guard_.take(piece(token));
}

std::optional<llama_token> Picker::pickUnder(llama_token best, const float* logits) {
  if (admits(best, logits[best])) return best;

  ++refusedPicks;
  if (!sorted_) {
    for (llama_token t = 0; t < size_; ++t) {
      const std::string& text = piece(t);
      (text.empty() ? withoutText_ : byFirstByte_[static_cast<unsigned char>(text[0])]).push_back(t);
    }
    sorted_ = true;
  }
  candidates_.clear();
  const auto offer = [&](llama_token t) {
    // A logit that is no number, or minus infinity, is never chosen (the grammar marks
    // what it refuses so).
    const float logit = logits[t];
    if (std::isnan(logit) || logit == -INFINITY) return;
    if (!llama_vocab_is_eog(vocab_, t) && guard_.admits(piece(t))) candidates_.push_back({t, logit, 0.0f});
  };
  const std::array<bool, 256> begins = mayBegin();
  for (std::size_t lead = 0; lead < byFirstByte_.size(); ++lead)
    if (begins[lead])
      for (const llama_token t : byFirstByte_[lead]) offer(t);
  // No first byte can rule these out, so they are offered whatever mayBegin says.
  for (const llama_token t : withoutText_) offer(t);
  // In the order of choice, a stretch at a time: the first stretch that holds a token the
  // grammar admits holds the choice. Most steps end in the first, and the grammar engine,
  // whose work space grows with the tokens it is given (80 MB for a whole vocabulary of
  // 150,000), never sees more than a stretch.
  const auto before = [](const llama_token_data& a, const llama_token_data& b) {
    return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
  };
  // Stretches hold 64, 1024 and then 8192 tokens, so they start at 0, 64, 1088, 9280 and so on.
  for (std::size_t from = 0, stretch = 64; from < candidates_.size();
       from += stretch, stretch = std::min<std::size_t>(stretch * 16, 8192)) {
    const auto first = candidates_.begin() + static_cast<std::ptrdiff_t>(from);
    const std::size_t count = std::min(stretch, candidates_.size() - from);
    // Brings the count best remaining candidates to the front, in no particular order, so no later
    // stretch can hold a better one. The last stretch takes what is left and needs no partition.
    if (from + count < candidates_.size())
      std::nth_element(first, first + static_cast<std::ptrdiff_t>(count), candidates_.end(), before);
    llama_token_data_array array{&*first, count, -1, false};
    llama_sampler_apply(grammar_, &array);
    std::optional<llama_token_data> chosen;
    for (std::size_t i = 0; i < count; ++i) {
      const llama_token_data& candidate = first[static_cast<std::ptrdiff_t>(i)];
      if (candidate.logit == -INFINITY || std::isnan(candidate.logit)) continue;
      if (!chosen || before(candidate, *chosen)) chosen = candidate;
    }
    if (chosen) return chosen->id;
  }
  return std::nullopt;
}

// The one-character tokens go to the grammar with logit 0, so minus infinity afterwards can only
// mean a refusal. Bytes without such a token, those outside printable ASCII among them, stay true
// and are left to the full test.
std::array<bool, 256> Picker::mayBegin() {
  std::array<bool, 256> begins;
  begins.fill(true);
  std::vector<llama_token_data> offered;
  for (const llama_token id : characterTokens())
    if (id >= 0) offered.push_back({id, 0.0f, 0.0f});
  llama_token_data_array array{offered.data(), offered.size(), -1, false};
  llama_sampler_apply(grammar_, &array);
  for (std::size_t i = 0; i < array.size; ++i)
    if (array.data[i].logit == -INFINITY) begins[static_cast<unsigned char>(piece(array.data[i].id)[0])] = false;
  return begins;
}

const std::string& Picker::piece(llama_token token) {
  const auto index = static_cast<std::size_t>(token);
  // known_ is kept apart from the text because a token may have none, and an empty string alone
  // would be looked up again at each call.
  if (!known_[index]) {
    char buffer[256];
    int32_t length = llama_token_to_piece(vocab_, token, buffer, sizeof buffer, 0, false);
    if (length > 0) {
      pieces_[index].assign(buffer, static_cast<std::size_t>(length));
    } else if (length < 0) {
      // A negative length is the size needed, negated: -300 asks for a second call with 300 bytes.
      std::string wide(static_cast<std::size_t>(-length), '\0');
      length = llama_token_to_piece(vocab_, token, wide.data(), static_cast<int32_t>(wide.size()), 0, false);
      if (length > 0) pieces_[index] = wide.substr(0, static_cast<std::size_t>(length));
    }
    known_[index] = true;
  }
  return pieces_[index];
}

const std::vector<llama_token>& Picker::characterTokens() {
  if (characterTokens_.empty()) {
    bool missing = false;
    for (char c = ' '; c <= '~'; ++c) {
      llama_token ids[4];
      const int32_t count = llama_tokenize(vocab_, &c, 1, ids, 4, false, false);
      // Entry i stands for the character ' ' + i, so 'A' (65) is entry 33.
      characterTokens_.push_back(count == 1 && piece(ids[0]) == std::string(1, c) ? ids[0] : -1);
      missing = missing || characterTokens_.back() < 0;
    }
    // A tokenizer that writes a blank before the text (sentencepiece) hides them: looked
    // for once through the whole vocabulary.
    for (llama_token t = 0; missing && t < size_; ++t) {
      const std::string& text = piece(t);
      if (text.size() == 1 && text[0] >= ' ' && text[0] <= '~' && characterTokens_[text[0] - ' '] < 0)
        characterTokens_[text[0] - ' '] = t;
    }
  }
  return characterTokens_;
}

std::string Picker::forcedText(std::size_t most) {
  const Stopwatch timed(grammarSeconds);
  std::string text;
  if (most == 0) return text;
  const std::unique_ptr<llama_sampler, void (*)(llama_sampler*)> probe(llama_sampler_clone(grammar_), llama_sampler_free);
  if (!probe) return text;
  std::vector<llama_token_data> offered;
  while (text.size() < most) {
    offered.clear();
    for (const llama_token id : characterTokens())
      if (id >= 0) offered.push_back({id, 0.0f, 0.0f});
    llama_token_data_array array{offered.data(), offered.size(), -1, false};
    llama_sampler_apply(probe.get(), &array);
    std::optional<llama_token> only;
    std::size_t admitted = 0;
    for (std::size_t i = 0; i < array.size; ++i)
      if (array.data[i].logit != -INFINITY && !std::isnan(array.data[i].logit) && admitted++ == 0) only = array.data[i].id;
    // No admitted character, as when the grammar is complete, ends the text just as a choice
    // between two does.
    if (admitted != 1) break;
    text += piece(*only);
    llama_sampler_accept(probe.get(), *only);
  }
  return text;
}

bool Picker::admits(llama_token token, float logit) {
  if (llama_vocab_is_eog(vocab_, token) || !guard_.admits(piece(token))) return false;
  llama_token_data alone{token, logit, 0.0f};
  llama_token_data_array array{&alone, 1, -1, false};
  llama_sampler_apply(grammar_, &array);
  return alone.logit != -INFINITY && !std::isnan(alone.logit);
}

}  // namespace platform::llama
