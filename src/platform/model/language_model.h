// The on-device language model, through the korvane-model module (llama.cpp). One call
// is one exchange in a child process of its own, which loads the module and the model,
// answers over a pipe and ends: whatever the model file makes the runtime do (abort,
// crash, run out of memory) ends the child, never this process. The child never
// outlives this process and writes nothing to its standard streams. Nothing here prints
// or ends the process. Any thread, one call at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The most context any exchange gets: bounds the memory of the attention cache.
inline constexpr std::int64_t maxContextTokens = 8192;

// The most the evaluated prefixes kept between runs take together.
inline constexpr std::uint64_t prefixCacheBytes = std::uint64_t{1} << 30;

struct ModelExchange {
  std::string modelPath;     // /proc/self/fd/N names a descriptor the child inherits
  std::string instructions;  // the system message
  std::string prompt;        // the user message
  // The prompt's first bytes that requests share (a fixed opening, the label list): with
  // the template and the instructions they are the prefix evaluated on its own, whose
  // state is kept in prefixDirectory between runs when that is not empty. Only text
  // that holds nothing of a user's document may be shared.
  std::size_t sharedPromptBytes = 0;
  std::string prefixDirectory;
  std::string prefixIdentity;  // what names the model file and the build; empty: nothing kept
  std::uint64_t prefixBytes = prefixCacheBytes;
  std::string grammar;       // GBNF with the start rule "root"
  std::int64_t maxTokens = 0;
  // 0 is one per physical core of this process's CPUs that other processes leave free,
  // within its cgroup's CPU quota, chosen again before every evaluation; the benchmark
  // fixes a count. An answer token's logits are the same at any count.
  int threads = 0;
  // Tests and the benchmark: how an answer token without drafts is evaluated
  // (KorvaneAnswerPath: 0 whichever runs faster), every other answer evaluation on
  // switchThreads threads when that is above 0, and a digest of every step's logits.
  int answerPath = 0;
  int switchThreads = 0;
  bool digestLogits = false;
};

struct ModelAnswer {
  // crashed: the child died of a fault of its own (SIGSEGV, SIGABRT, SIGBUS, SIGFPE,
  // SIGILL), which the model file may cause; ended: any other signal ended it (the OOM
  // killer, a user, a logout) or it exited without its answer, which says nothing of the
  // file; stopped: the memory watchdog ended it.
  enum class Status { ok, runtimeMissing, failed, tooLong, cutOff, crashed, ended, stopped };
  Status status = Status::failed;
  std::string text;     // the answer (ok): valid UTF-8 admitted by the grammar
  std::string message;  // what went wrong otherwise
  std::int64_t promptTokens = 0;
  std::int64_t sharedTokens = 0;  // of promptTokens, the shared prefix
  enum class Prefix { evaluated, loaded, stored };
  Prefix prefix = Prefix::evaluated;  // its state evaluated, loaded from the cache, or evaluated and kept
  std::int64_t contextTokens = 0;
  std::int64_t generatedTokens = 0;
  double moduleSeconds = 0;  // loading the module
  double runtimeSeconds = 0;  // starting the runtime: loading and scoring ggml's CPU libraries
  double loadSeconds = 0;    // reading (and repacking) the model and creating the context
  double promptSeconds = 0;
  double prefixSeconds = 0;        // within promptSeconds: the shared prefix, loaded or evaluated and kept
  double generateSeconds = 0;
  double grammarSeconds = 0;       // within generateSeconds
  double processSeconds = 0;       // starting, answering from and ending the child process
  std::int64_t refusedPicks = 0;   // tokens where the grammar refused the model's best
  std::int64_t evaluations = 0;    // the answer's batches
  std::int64_t draftsAccepted = 0; // answer tokens evaluated as drafts behind the one before
  std::int64_t forcedAccepted = 0; // of which the grammar forced (the rest were copied)
  std::int64_t draftsEvaluated = 0;  // draft tokens evaluated, accepted or not
  std::int64_t cacheMismatches = 0;  // evaluations whose cache was not the single-token path's
  bool batchesProved = false;      // batches were proved on the first token (2 more evaluations)
  bool batchesRemembered = false;  // the proof's verdict was kept by an earlier run
  std::uint64_t logitsDigest = 0;  // digestLogits: of every answer step's logits
};

// Runs one exchange. runtimeMissing when the module cannot be loaded. When the child
// crashed, or failed, after it began to load a kept prefix state, that entry is removed
// and the exchange run once more without the kept states; the answer is that run's.
ModelAnswer answer(const ModelExchange& exchange);

// Called before any thread but the caller's has allocated: every thread then allocates
// from the process's main heap, which the exchange's child inherits from whichever thread
// starts it, and which alone it can grow and back by large pages for the model.
void shareOneHeap();

// For the memory watchdog: the resident bytes of the exchange's child (0 when none runs),
// and ending that child, whose exchange then answers stopped. False when none runs.
std::uint64_t exchangeResidentBytes();
bool stopExchange();

}  // namespace platform
