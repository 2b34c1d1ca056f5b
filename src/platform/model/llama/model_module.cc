// korvane-model.so: one constrained exchange with a GGUF model over llama.cpp, behind
// the C table of model_module.h. llama.cpp and ggml log to a handler that drops
// everything, and no exception leaves this file.
#include <dlfcn.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/model/llama/answer_text.h"
#include "platform/model/llama/batch_verdict.h"
#include "platform/model/llama/drafts.h"
#include "platform/model/llama/model_module.h"
#include "platform/model/llama/picker.h"
#include "platform/model/llama/prefix_cache.h"
#include "platform/model/llama/threads.h"
#include "platform/quiet_stdio.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void dropLog(ggml_log_level, const char*, void*) {}
void dropAbortMessage(const char*) {}

// The directory this module was loaded from, where its libraries and ggml's CPU
// variants are installed.
std::string moduleDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&moduleDirectory), &info) == 0 || !info.dli_fname) return {};
  std::string path(info.dli_fname);
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool initialiseRuntime() {
  static const bool ready = [] {
    llama_log_set(dropLog, nullptr);  // also ggml's logger
    ggml_set_abort_callback(dropAbortMessage);
    // ggml scores every libggml-cpu variant there against this CPU and keeps the best.
    const std::string directory = moduleDirectory();
    if (!directory.empty()) ggml_backend_load_all_from_path(directory.c_str());
    llama_backend_init();
    return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr;
  }();
  return ready;
}

// A failure with its status, turned into the result at the boundary.
struct ExchangeError : std::runtime_error {
  ExchangeError(int32_t status, const std::string& message) : std::runtime_error(message), status(status) {}
  int32_t status;
};

struct ModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};
struct ContextFree {
  void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};

// --- prompt ---

// Stand-ins for the two message texts, found again in the rendered template so that the
// texts themselves can be tokenized without special-token parsing.
constexpr std::string_view systemMark = "KORVANE-SYSTEM-MESSAGE-1f7c";
constexpr std::string_view userMark = "KORVANE-USER-MESSAGE-9a2e";

struct TemplatePieces {
  std::string beforeSystem, betweenMessages, afterUser;
};

std::optional<TemplatePieces> renderTemplate(const char* chatTemplate) {
  const std::string system(systemMark), user(userMark);
  const llama_chat_message messages[2] = {{"system", system.c_str()}, {"user", user.c_str()}};
  std::vector<char> buffer(1024);
  int32_t length = llama_chat_apply_template(chatTemplate, messages, 2, true, buffer.data(),
                                             static_cast<int32_t>(buffer.size()));
  if (length < 0) return std::nullopt;
  if (static_cast<std::size_t>(length) > buffer.size()) {
    buffer.resize(static_cast<std::size_t>(length));
    length = llama_chat_apply_template(chatTemplate, messages, 2, true, buffer.data(), length);
    if (length < 0) return std::nullopt;
  }
  const std::string rendered(buffer.data(), static_cast<std::size_t>(length));
  const std::size_t systemAt = rendered.find(systemMark);
  const std::size_t userAt = rendered.find(userMark);
  // Both texts must appear once, the system message first, each exactly as given.
  if (systemAt == std::string::npos || userAt == std::string::npos || userAt < systemAt + systemMark.size() ||
      rendered.find(systemMark, systemAt + 1) != std::string::npos || rendered.find(userMark, userAt + 1) != std::string::npos)
    return std::nullopt;
  return TemplatePieces{rendered.substr(0, systemAt),
                        rendered.substr(systemAt + systemMark.size(), userAt - systemAt - systemMark.size()),
                        rendered.substr(userAt + userMark.size())};
}

void appendTokens(const llama_vocab* vocab, std::string_view text, bool addSpecial, bool parseSpecial,
                  std::vector<llama_token>& tokens) {
  if (text.empty() && !addSpecial) return;
  if (text.size() > static_cast<std::size_t>(INT32_MAX) - 8) throw ExchangeError(KORVANE_MODEL_TOO_LONG, "prompt too long");
  std::vector<llama_token> piece(text.size() + 8);
  int32_t count = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), piece.data(),
                                 static_cast<int32_t>(piece.size()), addSpecial, parseSpecial);
  if (count < 0 && count != INT32_MIN) {
    piece.resize(static_cast<std::size_t>(-count));
    count = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), piece.data(),
                           static_cast<int32_t>(piece.size()), addSpecial, parseSpecial);
  }
  if (count < 0) throw ExchangeError(KORVANE_MODEL_FAILED, "the prompt cannot be tokenized");
  tokens.insert(tokens.end(), piece.begin(), piece.begin() + count);
}

// The prompt's tokens; the first `shared` of them are the shared prefix.
struct PromptTokens {
  std::vector<llama_token> tokens;
  std::size_t shared = 0;
};

// The chat of one system and one user message in the model's own template, or chatml
// when it has none that the runtime knows. The message texts are plain text: an
// end-of-sequence marker inside a document stays characters. The shared prefix is
// tokenized on its own, so its tokens never depend on what follows it.
PromptTokens promptTokens(const llama_model* model, const llama_vocab* vocab, std::string_view instructions,
                          std::string_view prompt, std::size_t sharedPrompt) {
  std::optional<TemplatePieces> pieces;
  if (const char* own = llama_model_chat_template(model, nullptr)) pieces = renderTemplate(own);
  if (!pieces) pieces = renderTemplate("chatml");
  if (!pieces) throw ExchangeError(KORVANE_MODEL_FAILED, "no chat template can frame the prompt");
  PromptTokens out;
  std::vector<llama_token>& tokens = out.tokens;
  appendTokens(vocab, pieces->beforeSystem, true, true, tokens);
  appendTokens(vocab, instructions, false, false, tokens);
  appendTokens(vocab, pieces->betweenMessages, false, true, tokens);
  sharedPrompt = std::min(sharedPrompt, prompt.size());
  appendTokens(vocab, prompt.substr(0, sharedPrompt), false, false, tokens);
  out.shared = tokens.size();
  appendTokens(vocab, prompt.substr(sharedPrompt), false, false, tokens);
  appendTokens(vocab, pieces->afterUser, false, true, tokens);
  // A template that writes the beginning-of-sequence text itself doubles the one added.
  const llama_token bos = llama_vocab_bos(vocab);
  if (tokens.size() >= 2 && bos != LLAMA_TOKEN_NULL && tokens[0] == bos && tokens[1] == bos) {
    tokens.erase(tokens.begin());
    --out.shared;
  }
  // The answer's first token needs the rest to hold at least one token.
  if (out.shared == tokens.size() && out.shared > 0) --out.shared;
  return out;
}

// --- the exchange ---

// The batch the prompt is evaluated in (logical and physical alike).
constexpr uint32_t batchTokens = 512;

// llama.cpp's grammar parser reports syntax errors with fprintf to standard error,
// past the log handler. Only the stdio stream is silenced, never file descriptor 2: the
// memory watchdog's line must still get out if it fires meanwhile.
llama_sampler* grammarSampler(const llama_vocab* vocab, const char* grammar) {
  const platform::QuietStdio quiet;
  return llama_sampler_init_grammar(vocab, grammar, "root");
}

void decode(llama_context* context, platform::llama::ThreadChoice& threads, llama_token* tokens, std::size_t count) {
  // One token's attention over a long context is split in as many parts as there are
  // threads, whose sums then differ in their last bits: the answer would depend on how
  // busy the machine was. Alone, it is the same every time, and never waits for a core.
  const int n = count == 1 ? 1 : threads.next();
  llama_set_n_threads(context, n, n);
  if (llama_decode(context, llama_batch_get_one(tokens, static_cast<int32_t>(count))) != 0)
    throw ExchangeError(KORVANE_MODEL_FAILED, "the model failed to evaluate its input");
}

// What the numbers of the exchange depend on besides its tokens: the model file and the
// helper's build (the caller's identity), the arithmetic library ggml chose for this CPU,
// and the context's settings.
std::string settingsKey(const char* kind, const KorvaneModelRequest& request, const llama_context_params& params,
                        const llama_context* context) {
  std::string key = kind;
  key += request.prefixCacheIdentity;
  key += '\n';
  key += llama_print_system_info();
  key += '\n';
  key += std::to_string(llama_n_batch(context)) + ' ' + std::to_string(llama_n_ubatch(context)) + ' ' +
         std::to_string(params.n_outputs_max) + ' ' + std::to_string(params.n_seq_max) + ' ' +
         std::to_string(params.type_k) + ' ' + std::to_string(params.type_v) + ' ' +
         std::to_string(params.flash_attn_type) + ' ' + std::to_string(params.swa_full) + ' ' +
         std::to_string(params.kv_unified) + '\n';
  return key;
}

// A prefix's state: the settings, then the tokens themselves.
std::string prefixKey(const KorvaneModelRequest& request, const llama_context_params& params,
                      const llama_context* context, const std::vector<llama_token>& prefix) {
  std::string key = settingsKey("korvane-prefix/1\n", request, params, context);
  key.append(reinterpret_cast<const char*>(prefix.data()), prefix.size() * sizeof(llama_token));
  return key;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The kept state of the prefix, loaded into the empty context. False leaves it empty.
bool loadPrefix(const KorvaneModelRequest& request, llama_context* context, const platform::llama::PrefixCache& cache,
                const std::string& key, const std::vector<llama_token>& prefix) {
  const auto entry = cache.find(key);
  if (!entry) return false;
  // A state whose checksum holds may still be wrong in a way the runtime aborts on.
  if (request.prefixLoading)
    request.prefixLoading(platform::llama::PrefixCache::fileName(key).c_str(), request.prefixLoadingContext);
  std::vector<llama_token> stored(prefix.size());
  std::size_t count = 0;
  const std::size_t read = llama_state_seq_load_file(context, descriptorPath(entry->file.get()).c_str(), 0,
                                                     stored.data(), stored.size(), &count);
  llama_memory_t memory = llama_get_memory(context);
  if (read != 0 && count == prefix.size() && stored == prefix &&
      llama_memory_seq_pos_max(memory, 0) == static_cast<llama_pos>(prefix.size()) - 1)
    return true;
  llama_memory_clear(memory, true);
  return false;
}

// Evaluates tokens in batches of at most the context's batch size.
void evaluate(llama_context* context, platform::llama::ThreadChoice& threads, llama_token* tokens, std::size_t count) {
  const std::size_t batch = llama_n_batch(context);
  for (std::size_t at = 0; at < count; at += batch) decode(context, threads, tokens + at, std::min(batch, count - at));
}

bool keepsState(const KorvaneModelRequest& request) {
  return request.prefixCacheDirectory && request.prefixCacheDirectory[0] && request.prefixCacheIdentity &&
         request.prefixCacheIdentity[0];
}

// The prefix's state in the context: loaded when kept, else evaluated and kept.
int32_t preparePrefix(const KorvaneModelRequest& request, const llama_context_params& params, llama_context* context,
                      platform::llama::ThreadChoice& threads, std::vector<llama_token>& tokens, std::size_t shared) {
  const bool cached = keepsState(request);
  const std::vector<llama_token> prefix(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(shared));
  const platform::llama::PrefixCache cache(cached ? request.prefixCacheDirectory : "", request.prefixCacheBytes);
  const std::string key = cached ? prefixKey(request, params, context, prefix) : std::string();
  if (cached && loadPrefix(request, context, cache, key, prefix)) return KORVANE_PREFIX_LOADED;
  evaluate(context, threads, tokens.data(), shared);
  if (!cached) return KORVANE_PREFIX_EVALUATED;
  const bool kept = cache.store(key, llama_state_seq_get_size(context, 0), [&](int fd) {
    return llama_state_seq_save_file(context, descriptorPath(fd).c_str(), 0, prefix.data(), prefix.size()) != 0;
  });
  return kept ? KORVANE_PREFIX_STORED : KORVANE_PREFIX_EVALUATED;
}

// The most drafted tokens evaluated behind a chosen one: with four or more queries, the
// CPU kernels of repacked quantized matrices compute in blocks whose sums differ.
constexpr std::size_t mostDrafts = 2;
// The most characters of a forced continuation looked for: more than two tokens of keys
// and punctuation take, few enough to cost little under the grammar.
constexpr std::size_t forcedCharacters = 24;

// The answer's evaluations. Every step's logits are those of its token decoded alone on
// one thread (today's single-token path): a batch of two or more queries computes each
// head of each query whole on one thread, so its rows are those same numbers at any
// thread count, while one query alone on several threads splits its attention into
// parts whose sums differ in their last bits. So a token is evaluated with the drafts
// that follow it when there are some and such batches have written tokens faster, else
// alone on one thread or beside a guess (whose cell is dropped at once) on every thread
// the machine gives, whichever ran faster.
// The drafts are the tokens of the text the grammar forces next (keys, punctuation, the
// rest of a label), else words copied from the prompt or the answer; the picker still
// chooses every token from its logits, and a draft counts only when it is that token.
// Not every matrix type computes a query's row alike in batches of one and of more (F16
// and F32 do not), so the first evaluation proves it for this model: the token in
// batches of two and of the most rows, then alone, the rows compared bit for bit; if
// they differ, every token is evaluated alone on one thread. The verdict is kept under
// verdictKey beside the prefixes (empty: not kept), so later runs skip the proof.
class AnswerSteps {
 public:
  AnswerSteps(const KorvaneModelRequest& request, llama_context* context, platform::llama::ThreadChoice& threads,
              const llama_vocab* vocab, platform::llama::Picker& picker, std::string verdictKey)
      : request_(request),
        vocab_(vocab),
        vocabSize_(static_cast<std::size_t>(llama_vocab_n_tokens(vocab))),
        batching_(request.answerPath == KORVANE_ANSWER_ALONE ? Batching::refused : Batching::unproved),
        context_(context),
        memory_(llama_get_memory(context)),
        threads_(threads),
        picker_(picker),
        verdictKey_(std::move(verdictKey)),
        batch_(llama_batch_init(static_cast<int32_t>(1 + mostDrafts), 0, 1)),
        contextCells_(static_cast<llama_pos>(llama_n_ctx(context))) {
    if (batching_ != Batching::unproved || verdictKey_.empty()) return;
    if (const std::optional<bool> same = platform::llama::rememberedBatches(request.prefixCacheDirectory, verdictKey_)) {
      batching_ = *same ? Batching::proved : Batching::refused;
      batchProof = KORVANE_BATCHES_REMEMBERED;
    }
  }
  ~AnswerSteps() { llama_batch_free(batch_); }
  AnswerSteps(const AnswerSteps&) = delete;
  AnswerSteps& operator=(const AnswerSteps&) = delete;

  // The prompt's tokens, which drafts are copied from.
  void remember(const std::vector<llama_token>& prompt) { history_ = prompt; }

  // The logits that choose the next token: the prompt's last, or the row of the last
  // batch after the drafts taken so far.
  const float* logits() {
    const float* out = llama_get_logits_ith(context_, rowsOut_ ? static_cast<int32_t>(row_) : -1);
    if (out && request_.digestLogits) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(out);
      for (std::size_t i = 0; i < vocabSize_ * sizeof(float); ++i)
        digest = (digest ^ bytes[i]) * 1099511628211ull;
    }
    return out;
  }

  // Moves past token, chosen at position pos: taken from the drafts already evaluated when
  // it is the next one, else evaluated (at most room drafts behind it) once the cells of
  // the drafts it refused are dropped.
  void advance(llama_token token, llama_pos pos, int64_t room) {
    history_.push_back(token);
    if (row_ < drafts_.size() && drafts_[row_] == token) {
      ++row_;
      ++draftsAccepted;
      if (forced_) ++forcedAccepted;
      return;
    }
    if (row_ < drafts_.size() && !llama_memory_seq_rm(memory_, 0, pos, -1))
      throw ExchangeError(KORVANE_MODEL_FAILED, "the model's cache cannot drop a draft");
    if (draftBatch_) record(draftYield_[forced_], 1.0 + static_cast<double>(row_));
    draftBatch_ = false;
    drafts_.clear();
    row_ = 0;
    ++evaluations;
    if (batching_ == Batching::unproved && pos + static_cast<llama_pos>(mostDrafts) < contextCells_) {
      prove(token, pos);
      return;
    }
    const int threads = batchThreads();
    if (batching_ == Batching::proved && room > 0)
      chooseDrafts(std::min<std::size_t>(mostDrafts, static_cast<std::size_t>(room)));
    if (!drafts_.empty() && (request_.answerPath == KORVANE_ANSWER_PAIRED || draftsPay(threads))) {
      draftsEvaluated += static_cast<int64_t>(drafts_.size());
      const auto start = Clock::now();
      run(token, pos, drafts_.size() + 1, drafts_.size() + 1, threads);
      record(draftSeconds_[timedIndex(threads)], secondsSince(start));
      draftBatch_ = true;
      return;
    }
    drafts_.clear();
    const bool paired = pos + 1 < contextCells_ && batching_ == Batching::proved &&
                        (request_.answerPath == KORVANE_ANSWER_PAIRED || (threads > 1 && pairedFaster(threads)));
    const auto start = Clock::now();
    if (paired) {
      drafts_.push_back(token);  // the guess: any token will do, its row is never read
      run(token, pos, 2, 1, threads);
      drafts_.clear();
      if (!llama_memory_seq_rm(memory_, 0, pos + 1, -1))
        throw ExchangeError(KORVANE_MODEL_FAILED, "the model's cache cannot drop a draft");
    } else {
      run(token, pos, 1, 1, 1);
    }
    record(paired ? pairedSeconds_[timedIndex(threads)] : aloneSeconds_, secondsSince(start));
  }

  int64_t evaluations = 0;
  int64_t draftsAccepted = 0;
  int64_t forcedAccepted = 0;
  int64_t draftsEvaluated = 0;
  int64_t cacheMismatches = 0;
  int32_t batchProof = KORVANE_BATCHES_UNTRIED;
  uint64_t digest = 14695981039346656037ull;

 private:
  static constexpr int maxTimed = 256;
  enum class Batching { unproved, proved, refused };

  // At most most drafts behind the token just taken: the tokens of the text the grammar
  // forces from here when there is any, else copied ones.
  void chooseDrafts(std::size_t most) {
    forced_ = false;
    drafts_ = forcedTokens(picker_.forcedText(forcedCharacters), most);
    forced_ = !drafts_.empty();
    if (!forced_) drafts_ = platform::llama::copiedDrafts(history_, most);
  }

  // The first most tokens of text as the tokenizer splits it, when their pieces spell it;
  // a blank the tokenizer writes before the text (sentencepiece) is left out when it is a
  // token of its own.
  std::vector<llama_token> forcedTokens(const std::string& text, std::size_t most) {
    if (text.empty()) return {};
    std::vector<llama_token> tokens(text.size() + 8);
    const int32_t count = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                         static_cast<int32_t>(tokens.size()), false, false);
    if (count <= 0) return {};
    tokens.resize(static_cast<std::size_t>(count));
    std::size_t from = 0;
    if (picker_.piece(tokens[0]) == " " && text[0] != ' ') from = 1;
    std::string spelled;
    for (std::size_t i = from; i < tokens.size(); ++i) spelled += picker_.piece(tokens[i]);
    if (spelled != text || from == tokens.size()) return {};
    const std::size_t taken = std::min(most, tokens.size() - from);
    return {tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.begin() + static_cast<std::ptrdiff_t>(from + taken)};
  }

  // Evaluates token at pos in batches of two and of the most rows, each dropped again,
  // then alone on one thread, and says from their first rows whether batches may be used.
  void prove(llama_token token, llama_pos pos) {
    const int threads = batchThreads();
    evaluations += 2;
    std::vector<std::vector<float>> rows;
    for (const std::size_t count : {std::size_t{2}, 1 + mostDrafts}) {
      drafts_.assign(count - 1, token);
      run(token, pos, count, count, threads);
      const float* row = llama_get_logits_ith(context_, 0);
      if (!row) throw ExchangeError(KORVANE_MODEL_FAILED, "the model gave no output");
      rows.emplace_back(row, row + vocabSize_);
      if (!llama_memory_seq_rm(memory_, 0, pos, -1))
        throw ExchangeError(KORVANE_MODEL_FAILED, "the model's cache cannot drop a draft");
    }
    drafts_.clear();
    run(token, pos, 1, 1, 1);
    const float* alone = llama_get_logits_ith(context_, 0);
    if (!alone) throw ExchangeError(KORVANE_MODEL_FAILED, "the model gave no output");
    bool same = true;
    for (const auto& row : rows) same = same && std::memcmp(row.data(), alone, vocabSize_ * sizeof(float)) == 0;
    batching_ = same ? Batching::proved : Batching::refused;
    batchProof = KORVANE_BATCHES_PROVED;
    if (!verdictKey_.empty()) platform::llama::rememberBatches(request_.prefixCacheDirectory, verdictKey_, same);
  }

  // count tokens from token at pos on (drafts_ behind it), the first outputs of them with
  // logits.
  void run(llama_token token, llama_pos pos, std::size_t count, std::size_t outputs, int threads) {
    batch_.n_tokens = static_cast<int32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
      batch_.token[i] = i == 0 ? token : drafts_[i - 1];
      batch_.pos[i] = pos + static_cast<llama_pos>(i);
      batch_.n_seq_id[i] = 1;
      batch_.seq_id[i][0] = 0;
      batch_.logits[i] = i < outputs;
    }
    // The cells before the token, and none after: what evaluating one token at a time leaves.
    if (llama_memory_seq_pos_min(memory_, 0) != 0 || llama_memory_seq_pos_max(memory_, 0) != pos - 1) ++cacheMismatches;
    llama_set_n_threads(context_, threads, threads);
    if (llama_decode(context_, batch_) != 0) throw ExchangeError(KORVANE_MODEL_FAILED, "the model failed to evaluate its input");
    rowsOut_ = true;
  }

  int batchThreads() {
    const int chosen = threads_.next();
    return request_.switchThreads > 0 && evaluations % 2 == 0 ? request_.switchThreads : chosen;
  }

  // Whether a pair on threads ran faster than one token alone; each way is tried until it
  // has a time, and the slower one again now and then, as the load may have changed.
  static std::size_t timedIndex(int threads) { return static_cast<std::size_t>(std::min(threads, maxTimed)); }

  // Whether a batch with drafts of this kind writes more tokens per second than a token
  // without them: its time over the tokens such batches gave (the chosen one and the
  // drafts taken), against the faster single way at this thread count. On few cores a
  // batch costs more than a token alone, and drafts the model refuses give nothing back.
  // Tried until each has a time, and now and then again, as load and answers change.
  bool draftsPay(int threads) {
    const double batch = draftSeconds_[timedIndex(threads)];
    const double yield = draftYield_[forced_];
    double single = aloneSeconds_;
    const double paired = pairedSeconds_[timedIndex(threads)];
    if (threads > 1 && paired >= 0 && (single < 0 || paired < single)) single = paired;
    if (batch < 0 || yield < 0 || single < 0) return true;
    return batch / yield < single || evaluations % 16 == 0;
  }

  bool pairedFaster(int threads) {
    const double paired = pairedSeconds_[timedIndex(threads)];
    if (paired < 0) return true;
    if (aloneSeconds_ < 0) return false;
    const bool faster = paired < aloneSeconds_;
    return evaluations % 16 == 0 ? !faster : faster;
  }

  static void record(double& average, double seconds) {
    average = average < 0 ? seconds : 0.75 * average + 0.25 * seconds;
  }

  const KorvaneModelRequest& request_;
  const llama_vocab* vocab_;
  std::size_t vocabSize_;
  Batching batching_;
  llama_context* context_;
  llama_memory_t memory_;
  platform::llama::ThreadChoice& threads_;
  platform::llama::Picker& picker_;
  std::string verdictKey_;
  llama_batch batch_;
  llama_pos contextCells_;
  std::vector<llama_token> history_;
  std::vector<llama_token> drafts_;  // evaluated behind the last token, row 1 on
  bool forced_ = false;              // drafts_ are the grammar's forced text
  std::size_t row_ = 0;              // the row whose logits are read next
  bool rowsOut_ = false;             // a batch of the answer has been evaluated
  double aloneSeconds_ = -1;
  std::vector<double> pairedSeconds_ = std::vector<double>(maxTimed + 1, -1.0);
  std::vector<double> draftSeconds_ = std::vector<double>(maxTimed + 1, -1.0);  // a batch with drafts
  double draftYield_[2] = {-1, -1};  // tokens per batch with copied [0] and forced [1] drafts
  bool draftBatch_ = false;          // the last evaluation carried drafts
};

void exchange(const KorvaneModelRequest& request, KorvaneModelResult& result) {
  if (request.maxTokens < 1) throw ExchangeError(KORVANE_MODEL_FAILED, "max_tokens must be at least 1");
  const auto runtimeStart = Clock::now();
  if (!initialiseRuntime())
    throw ExchangeError(KORVANE_MODEL_FAILED, "no arithmetic library for this CPU is installed beside the model module");
  result.runtimeSeconds = secondsSince(runtimeStart);
  platform::llama::ThreadChoice threads(request.threads);

  const auto loadStart = Clock::now();
  llama_model_params modelParams = llama_model_default_params();
  modelParams.n_gpu_layers = 0;
  // Read, not mapped: the CPU kernels repack most matrices into buffers of their own at
  // load, and a mapped file would keep the originals resident beside them (0.75 GB
  // against 0.55 GB at the peak for a 0.4 GB file), for no faster a load.
  modelParams.load_mode = LLAMA_LOAD_MODE_NONE;
  std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(request.modelPath, modelParams));
  if (!model) throw ExchangeError(KORVANE_MODEL_FAILED, "the model file cannot be loaded");
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  PromptTokens prompt =
      promptTokens(model.get(), vocab, std::string_view(request.instructions, request.instructionsLength),
                   std::string_view(request.prompt, request.promptLength), request.sharedPromptLength);
  std::vector<llama_token>& tokens = prompt.tokens;
  const auto promptCount = static_cast<int64_t>(tokens.size());
  result.promptTokens = promptCount;
  result.sharedTokens = static_cast<int64_t>(prompt.shared);
  int64_t contextLimit = llama_model_n_ctx_train(model.get());
  if (contextLimit <= 0 || contextLimit > request.maxContextTokens) contextLimit = request.maxContextTokens;
  if (promptCount >= contextLimit)
    throw ExchangeError(KORVANE_MODEL_TOO_LONG, "the prompt takes " + std::to_string(promptCount) +
                                                    " tokens and the context holds " + std::to_string(contextLimit));
  // Sized to the prompt and the budget; a budget beyond the context is the context.
  const int64_t contextTokens =
      request.maxTokens >= contextLimit - promptCount ? contextLimit : promptCount + request.maxTokens;

  llama_context_params contextParams = llama_context_default_params();
  // Never below one batch, which the runtime would shrink to the context: the prefix's
  // state depends on how it was batched, and should not on the request's length.
  contextParams.n_ctx = static_cast<uint32_t>(std::max<int64_t>(contextTokens, std::min<int64_t>(batchTokens, contextLimit)));
  contextParams.n_batch = batchTokens;
  contextParams.n_ubatch = batchTokens;
  // Only the prompt's last token's logits are read, and an answer token's with its drafts'.
  contextParams.n_outputs_max = 1 + mostDrafts;
  contextParams.n_seq_max = 1;
  contextParams.n_threads = threads.next();
  contextParams.n_threads_batch = contextParams.n_threads;
  contextParams.no_perf = true;
  std::unique_ptr<llama_context, ContextFree> context(llama_init_from_model(model.get(), contextParams));
  if (!context) throw ExchangeError(KORVANE_MODEL_FAILED, "the model context cannot be created");
  result.contextTokens = contextTokens;
  result.loadSeconds = secondsSince(loadStart);

  std::unique_ptr<llama_sampler, SamplerFree> grammar(grammarSampler(vocab, request.grammar));
  if (!grammar) throw ExchangeError(KORVANE_MODEL_FAILED, "the answer grammar cannot be used");

  const auto promptStart = Clock::now();
  result.prefixUse = preparePrefix(request, contextParams, context.get(), threads, tokens, prompt.shared);
  result.prefixSeconds = secondsSince(promptStart);
  evaluate(context.get(), threads, tokens.data() + prompt.shared, tokens.size() - prompt.shared);
  result.promptSeconds = secondsSince(promptStart);

  const auto generateStart = Clock::now();
  platform::llama::Picker picker(vocab, grammar.get());
  const std::string verdictKey =
      keepsState(request) ? settingsKey("korvane-batches/1\n", request, contextParams, context.get()) : std::string();
  AnswerSteps steps(request, context.get(), threads, vocab, picker, verdictKey);
  steps.remember(tokens);
  JsonEnd end;
  std::string answer;
  const auto stopClock = [&] {
    result.generateSeconds = secondsSince(generateStart);
    result.grammarSeconds = picker.grammarSeconds;
    result.refusedPicks = picker.refusedPicks;
    result.evaluations = steps.evaluations;
    result.draftsAccepted = steps.draftsAccepted;
    result.forcedAccepted = steps.forcedAccepted;
    result.draftsEvaluated = steps.draftsEvaluated;
    result.cacheMismatches = steps.cacheMismatches;
    result.batchProof = steps.batchProof;
    result.logitsDigest = steps.digest;
  };
  for (int64_t generated = 0;; ++generated) {
    if (generated == request.maxTokens) {
      stopClock();
      throw ExchangeError(KORVANE_MODEL_CUT_OFF,
                          "the answer did not end within max_tokens (" + std::to_string(request.maxTokens) + ")");
    }
    if (promptCount + generated >= contextTokens) {
      stopClock();
      throw ExchangeError(KORVANE_MODEL_CUT_OFF, "the answer did not end within the model's context of " +
                                                     std::to_string(contextTokens) + " tokens");
    }
    const float* logits = steps.logits();
    if (!logits) throw ExchangeError(KORVANE_MODEL_FAILED, "the model gave no output");
    std::optional<llama_token> token = picker.pick(logits);
    if (!token) throw ExchangeError(KORVANE_MODEL_FAILED, "the model has no admissible continuation");
    picker.take(*token);
    const std::string& piece = picker.piece(*token);
    answer += piece;
    end.take(piece);
    result.generatedTokens = generated + 1;
    if (end.closed()) break;
    // Drafts only where their positions are in the context and their tokens in the budget.
    const int64_t room = std::min(contextTokens - promptCount, request.maxTokens) - generated - 1;
    steps.advance(*token, static_cast<llama_pos>(promptCount + generated), room);
  }
  stopClock();

  result.text = static_cast<char*>(std::malloc(answer.size() + 1));
  if (!result.text) throw ExchangeError(KORVANE_MODEL_FAILED, "out of memory");
  std::memcpy(result.text, answer.data(), answer.size());
  result.text[answer.size()] = '\0';
  result.length = answer.size();
}

void setMessage(KorvaneModelResult* result, const char* message) {
  std::snprintf(result->message, sizeof result->message, "%s", message);
}

void generate(const KorvaneModelRequest* request, KorvaneModelResult* result) {
  *result = KorvaneModelResult{};
  try {
    exchange(*request, *result);
    result->status = KORVANE_MODEL_OK;
  } catch (const ExchangeError& error) {
    result->status = error.status;
    setMessage(result, error.what());
  } catch (const std::exception& error) {
    result->status = KORVANE_MODEL_FAILED;
    setMessage(result, (std::string("model runtime failure: ") + error.what()).c_str());
  } catch (...) {
    result->status = KORVANE_MODEL_FAILED;
    setMessage(result, "model runtime failure");
  }
  if (result->status != KORVANE_MODEL_OK && result->text) {
    std::free(result->text);
    result->text = nullptr;
    result->length = 0;
  }
}

void releaseResult(KorvaneModelResult* result) {
  std::free(result->text);
  result->text = nullptr;
  result->length = 0;
}

const KorvaneModelTable table = {KORVANE_MODEL_TABLE_VERSION, generate, releaseResult};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* korvane_module_entry() { return &table; }
