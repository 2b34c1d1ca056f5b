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
#include <vector>

#include "platform/model/llama/answer_text.h"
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

// What the numbers of a prefix's state depend on besides its tokens: the model file and
// the helper's build (the caller's identity), the arithmetic library ggml chose for this
// CPU, and the context's settings. Then the tokens themselves.
std::string prefixKey(const KorvaneModelRequest& request, const llama_context_params& params,
                      const llama_context* context, const std::vector<llama_token>& prefix) {
  std::string key = "korvane-prefix/1\n";
  key += request.prefixCacheIdentity;
  key += '\n';
  key += llama_print_system_info();
  key += '\n';
  key += std::to_string(llama_n_batch(context)) + ' ' + std::to_string(llama_n_ubatch(context)) + ' ' +
         std::to_string(params.n_outputs_max) + ' ' + std::to_string(params.n_seq_max) + ' ' +
         std::to_string(params.type_k) + ' ' + std::to_string(params.type_v) + ' ' +
         std::to_string(params.flash_attn_type) + ' ' + std::to_string(params.swa_full) + ' ' +
         std::to_string(params.kv_unified) + '\n';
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

// The prefix's state in the context: loaded when kept, else evaluated and kept.
int32_t preparePrefix(const KorvaneModelRequest& request, const llama_context_params& params, llama_context* context,
                      platform::llama::ThreadChoice& threads, std::vector<llama_token>& tokens, std::size_t shared) {
  const bool cached = request.prefixCacheDirectory && request.prefixCacheDirectory[0] && request.prefixCacheIdentity &&
                      request.prefixCacheIdentity[0];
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
  // Only the last token's logits are read: no room for a batch's worth of vocabularies.
  contextParams.n_outputs_max = 1;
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
  JsonEnd end;
  std::string answer;
  const auto stopClock = [&] {
    result.generateSeconds = secondsSince(generateStart);
    result.grammarSeconds = picker.grammarSeconds;
    result.refusedPicks = picker.refusedPicks;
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
    const float* logits = llama_get_logits_ith(context.get(), -1);
    if (!logits) throw ExchangeError(KORVANE_MODEL_FAILED, "the model gave no output");
    std::optional<llama_token> token = picker.pick(logits);
    if (!token) throw ExchangeError(KORVANE_MODEL_FAILED, "the model has no admissible continuation");
    picker.take(*token);
    const std::string& piece = picker.piece(*token);
    answer += piece;
    end.take(piece);
    result.generatedTokens = generated + 1;
    if (end.closed()) break;
    llama_token next = *token;
    decode(context.get(), threads, &next, 1);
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
