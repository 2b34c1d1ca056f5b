// The on-device language model, through the korvane-model module (llama.cpp), loaded
// on the first call. One call is one exchange with a fresh context: nothing survives
// it but the module itself. Nothing here prints or ends the process. Any thread, one
// call at a time.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// The most context any exchange gets: bounds the memory of the attention cache.
inline constexpr std::int64_t maxContextTokens = 8192;

struct ModelExchange {
  std::string modelPath;
  std::string instructions;  // the system message
  std::string prompt;        // the user message
  std::string grammar;       // GBNF with the start rule "root"
  std::int64_t maxTokens = 0;
  // 0: one per physical core that other processes leave free, chosen again during the
  // exchange; the benchmark fixes a count.
  int threads = 0;
};

struct ModelAnswer {
  enum class Status { ok, runtimeMissing, failed, tooLong, cutOff };
  Status status = Status::failed;
  std::string text;     // the answer (ok): valid UTF-8 admitted by the grammar
  std::string message;  // what went wrong otherwise
  std::int64_t promptTokens = 0;
  std::int64_t contextTokens = 0;
  std::int64_t generatedTokens = 0;
  double moduleSeconds = 0;  // loading the module
  double loadSeconds = 0;    // reading the model and creating the context
  double promptSeconds = 0;
  double generateSeconds = 0;
  double grammarSeconds = 0;       // within generateSeconds
  std::int64_t refusedPicks = 0;   // tokens where the grammar refused the model's best
};

// Runs one exchange. runtimeMissing when the module cannot be loaded.
ModelAnswer answer(const ModelExchange& exchange);

}  // namespace platform
