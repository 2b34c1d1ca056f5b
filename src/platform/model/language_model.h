// The on-device language model, through the korvane-model module (llama.cpp). One call
// is one exchange in a child process of its own, which loads the module and the model,
// answers over a pipe and ends: whatever the model file makes the runtime do (abort,
// crash, run out of memory) ends the child, never this process. The child never
// outlives this process and writes nothing to its standard streams. Nothing here prints
// or ends the process. Any thread, one call at a time.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// The most context any exchange gets: bounds the memory of the attention cache.
inline constexpr std::int64_t maxContextTokens = 8192;

struct ModelExchange {
  std::string modelPath;     // /proc/self/fd/N names a descriptor the child inherits
  std::string instructions;  // the system message
  std::string prompt;        // the user message
  std::string grammar;       // GBNF with the start rule "root"
  std::int64_t maxTokens = 0;
  // 0: one per physical core that other processes leave free, chosen again during the
  // exchange; the benchmark fixes a count.
  int threads = 0;
};

struct ModelAnswer {
  // crashed: the child died by a signal or ended without its answer; stopped: the
  // memory watchdog ended it.
  enum class Status { ok, runtimeMissing, failed, tooLong, cutOff, crashed, stopped };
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
  double processSeconds = 0;       // starting, answering from and ending the child process
  std::int64_t refusedPicks = 0;   // tokens where the grammar refused the model's best
};

// Runs one exchange. runtimeMissing when the module cannot be loaded.
ModelAnswer answer(const ModelExchange& exchange);

// For the memory watchdog: the resident bytes of the exchange's child (0 when none runs),
// and ending that child, whose exchange then answers stopped. False when none runs.
std::uint64_t exchangeResidentBytes();
bool stopExchange();

}  // namespace platform
