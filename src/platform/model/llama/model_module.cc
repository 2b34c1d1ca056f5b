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

// The chat of one system and one user message in the model's own template, or chatml
// when it has none that the runtime knows. The message texts are plain text: an
// end-of-sequence marker inside a document stays characters.
std::vector<llama_token> promptTokens(const llama_model* model, const llama_vocab* vocab, std::string_view instructions,
                                      std::string_view prompt) {
  std::optional<TemplatePieces> pieces;
  if (const char* own = llama_model_chat_template(model, nullptr)) pieces = renderTemplate(own);
  if (!pieces) pieces = renderTemplate("chatml");
  if (!pieces) throw ExchangeError(KORVANE_MODEL_FAILED, "no chat template can frame the prompt");
  std::vector<llama_token> tokens;
  appendTokens(vocab, pieces->beforeSystem, true, true, tokens);
  appendTokens(vocab, instructions, false, false, tokens);
  appendTokens(vocab, pieces->betweenMessages, false, true, tokens);
  appendTokens(vocab, prompt, false, false, tokens);
  appendTokens(vocab, pieces->afterUser, false, true, tokens);
  // A template that writes the beginning-of-sequence text itself doubles the one added.
  const llama_token bos = llama_vocab_bos(vocab);
  if (tokens.size() >= 2 && bos != LLAMA_TOKEN_NULL && tokens[0] == bos && tokens[1] == bos) tokens.erase(tokens.begin());
  return tokens;
}

// --- the exchange ---

// llama.cpp's grammar parser reports syntax errors with fprintf to standard error,
// past the log handler. Only the stdio stream is silenced, never file descriptor 2: the
// memory watchdog's line must still get out if it fires meanwhile.
llama_sampler* grammarSampler(const llama_vocab* vocab, const char* grammar) {
  const platform::QuietStdio quiet;
  return llama_sampler_init_grammar(vocab, grammar, "root");
}

void decode(llama_context* context, platform::llama::ThreadChoice& threads, llama_token* tokens, std::size_t count) {
  const int n = threads.next();
  llama_set_n_threads(context, n, n);
  if (llama_decode(context, llama_batch_get_one(tokens, static_cast<int32_t>(count))) != 0)
    throw ExchangeError(KORVANE_MODEL_FAILED, "the model failed to evaluate its input");
}

void exchange(const KorvaneModelRequest& request, KorvaneModelResult& result) {
  if (request.maxTokens < 1) throw ExchangeError(KORVANE_MODEL_FAILED, "max_tokens must be at least 1");
  if (!initialiseRuntime())
    throw ExchangeError(KORVANE_MODEL_FAILED, "no arithmetic library for this CPU is installed beside the model module");
  platform::llama::ThreadChoice threads(request.threads);

  const auto loadStart = Clock::now();
  llama_model_params modelParams = llama_model_default_params();
  modelParams.n_gpu_layers = 0;
  modelParams.load_mode = LLAMA_LOAD_MODE_MMAP;
  std::unique_ptr<llama_model, ModelFree> model(llama_model_load_from_file(request.modelPath, modelParams));
  if (!model) throw ExchangeError(KORVANE_MODEL_FAILED, "the model file cannot be loaded");
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  std::vector<llama_token> tokens =
      promptTokens(model.get(), vocab, std::string_view(request.instructions, request.instructionsLength),
                   std::string_view(request.prompt, request.promptLength));
  const auto promptCount = static_cast<int64_t>(tokens.size());
  result.promptTokens = promptCount;
  int64_t contextLimit = llama_model_n_ctx_train(model.get());
  if (contextLimit <= 0 || contextLimit > request.maxContextTokens) contextLimit = request.maxContextTokens;
  if (promptCount >= contextLimit)
    throw ExchangeError(KORVANE_MODEL_TOO_LONG, "the prompt takes " + std::to_string(promptCount) +
                                                    " tokens and the context holds " + std::to_string(contextLimit));
  // Sized to the prompt and the budget; a budget beyond the context is the context.
  const int64_t contextTokens =
      request.maxTokens >= contextLimit - promptCount ? contextLimit : promptCount + request.maxTokens;

  llama_context_params contextParams = llama_context_default_params();
  contextParams.n_ctx = static_cast<uint32_t>(contextTokens);
  contextParams.n_batch = static_cast<uint32_t>(std::min<int64_t>(contextTokens, 512));
  contextParams.n_ubatch = contextParams.n_batch;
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
  const std::size_t batch = llama_n_batch(context.get());
  for (std::size_t at = 0; at < tokens.size(); at += batch)
    decode(context.get(), threads, tokens.data() + at, std::min(batch, tokens.size() - at));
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
