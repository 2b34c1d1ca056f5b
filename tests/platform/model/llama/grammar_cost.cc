// grammar_cost MODEL GRAMMAR.gbnf ANSWER.txt: what choosing each token of an answer
// under the grammar costs, replayed token by token over the model's vocabulary, in
// the two ways a constrained greedy step can go: checking only the model's best token,
// or masking the whole vocabulary (what every step costs when the grammar refuses the
// best one). Prints one JSON line. Used by bench/model.sh.
#include <llama.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/model/llama/answer_text.h"
#include "read_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// Passed to llama_log_set to discard the runtime's messages, leaving stderr to the usage line.
void dropLog(ggml_log_level, const char*, void*) {}

}  // namespace

// Exits with 2 on a wrong argument count and 1 when the model or the grammar does not load.
// Otherwise it replays the given answer: no token is sampled, so the run needs no logits.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: grammar_cost MODEL GRAMMAR.gbnf ANSWER.txt\n");
    return 2;
  }
  llama_log_set(dropLog, nullptr);
  llama_model_params params = llama_model_default_params();
  // Tokenizing and grammar checks need the vocabulary alone, so the weights stay unloaded.
  params.vocab_only = true;
  llama_model* model = llama_model_load_from_file(argv[1], params);
  if (!model) return 1;
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const std::string grammarText = readFileText(argv[2]), answer = readFileText(argv[3]);
  llama_sampler* grammar = llama_sampler_init_grammar(vocab, grammarText.c_str(), "root");
  if (!grammar) return 1;

  // The two false flags add no start token and read control-token text in the answer as plain
  // text.
  std::vector<llama_token> tokens(answer.size() + 8);
  tokens.resize(static_cast<std::size_t>(llama_tokenize(vocab, answer.data(), static_cast<int32_t>(answer.size()),
                                                        tokens.data(), static_cast<int32_t>(tokens.size()), false, false)));
  const llama_token size = llama_vocab_n_tokens(vocab);
  // Indexed by token id and filled before the replay, so the per-token times leave out the
  // conversion, which is reported as pieces_s. A token without text keeps an empty string.
  std::vector<std::string> pieces(static_cast<std::size_t>(size));
  const auto pieceStart = Clock::now();
  for (llama_token t = 0; t < size; ++t) {
    char buffer[256];
    const int32_t length = llama_token_to_piece(vocab, t, buffer, sizeof buffer, 0, false);
    if (length > 0) pieces[static_cast<std::size_t>(t)].assign(buffer, static_cast<std::size_t>(length));
  }
  const double pieceSeconds = std::chrono::duration<double>(Clock::now() - pieceStart).count();

  Utf8Guard guard;
  double single = 0, whole = 0;
  std::size_t refusedByMask = 0;
  std::vector<llama_token_data> candidates;
  for (llama_token token : tokens) {
    auto start = Clock::now();
    // The logit is a placeholder: the grammar's verdict on this token is not read, only the time
    // it took.
    llama_token_data alone{token, 1.0f, 0.0f};
    llama_token_data_array one{&alone, 1, -1, false};
    if (!llama_vocab_is_eog(vocab, token) && guard.admits(pieces[static_cast<std::size_t>(token)]))
      llama_sampler_apply(grammar, &one);
    single += std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    // Clearing keeps the capacity, so later steps seldom pay for allocation inside the timed span.
    candidates.clear();
    for (llama_token t = 0; t < size; ++t)
      if (!llama_vocab_is_eog(vocab, t) && guard.admits(pieces[static_cast<std::size_t>(t)]))
        candidates.push_back({t, 0.0f, 0.0f});
    llama_token_data_array all{candidates.data(), candidates.size(), -1, false};
    // Applying only marks refused candidates with -INFINITY and does not advance the grammar, so
    // both measurements see the same state.
    llama_sampler_apply(grammar, &all);
    whole += std::chrono::duration<double>(Clock::now() - start).count();
    // Counted after the clock stops. End-of-generation and ill-formed candidates were left out
    // earlier and are not counted, yet refused_share divides by the whole vocabulary: 1500
    // refusals over 2 tokens and 1000 entries give 0.75.
    for (std::size_t i = 0; i < all.size; ++i)
      if (all.data[i].logit == -INFINITY) ++refusedByMask;

    // Grammar and guard advance together, after both measurements, so the next token is checked
    // against the same prefix.
    llama_sampler_accept(grammar, token);
    guard.take(pieces[static_cast<std::size_t>(token)]);
  }
  const double steps = static_cast<double>(tokens.size());
  std::printf("{\"tokens\": %zu, \"vocabulary\": %d, \"pieces_s\": %.6f, \"best_only_s_per_token\": %.7f, "
              "\"whole_vocabulary_s_per_token\": %.7f, \"refused_share\": %.4f}\n",
              tokens.size(), size, pieceSeconds, single / steps, whole / steps,
              refusedByMask / (steps * static_cast<double>(size)));
  // The sampler was built on the model's vocabulary, so it goes first.
  llama_sampler_free(grammar);
  llama_model_free(model);
  return 0;
}
