// The C table that the model module (korvane-model.so, over llama.cpp) exports through
// korvane_module_entry. Only C types cross: the module brings its own C++ runtime.
// platform/model/language_model.h is the only caller.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_MODEL_TABLE_VERSION 6
#define KORVANE_MODEL_MODULE_FILE "korvane-model.so"

// One exchange: the instructions become the system message and the prompt the user
// message of the model's chat template. Both are tokenized as plain text (a special
// token's text inside them stays text); the answer is constrained by the grammar.
//
// The shared prefix (the template, the instructions and the prompt's first
// sharedPromptLength bytes) is tokenized and evaluated on its own, before the rest, in
// every exchange; so its state, kept in prefixCacheDirectory between runs, gives the same
// answer as evaluating it again. Whether batches give this model a lone token's logits
// (proved on the first answer token) is kept there too.
typedef struct KorvaneModelRequest {
  const char* modelPath;
  const char* instructions;
  size_t instructionsLength;
  const char* prompt;
  size_t promptLength;
  size_t sharedPromptLength;          // at most promptLength
  const char* prefixCacheDirectory;   // NUL-terminated; NULL or empty: nothing is kept
  const char* prefixCacheIdentity;    // NUL-terminated: the model file and the helper's build
  uint64_t prefixCacheBytes;          // the most the kept prefixes take together
  // Called with the kept entry's file name (within prefixCacheDirectory) just before its
  // state is loaded, so that a crash or failure that follows can be laid on the entry;
  // may be NULL.
  void (*prefixLoading)(const char* entryName, void* context);
  void* prefixLoadingContext;
  const char* grammar;        // GBNF, NUL-terminated, start rule "root"
  int64_t maxTokens;          // response budget, at least 1
  int64_t maxContextTokens;   // the context never grows beyond this
  int32_t threads;            // 0: chosen from this process's free physical cores, again and again
  int32_t answerPath;         // KorvaneAnswerPath
  int32_t switchThreads;      // tests: when > 0, every other answer evaluation uses this many threads
  int32_t digestLogits;       // nonzero: logitsDigest sums up every answer step's logits
} KorvaneModelRequest;

// How an answer token without a draft behind it is evaluated. Each gives the logits of
// the token decoded alone on one thread, bit for bit.
enum KorvaneAnswerPath {
  KORVANE_ANSWER_MEASURED = 0,  // alone on one thread or beside a guess on all, whichever was faster
  KORVANE_ANSWER_ALONE = 1,     // alone on one thread, and no drafts either
  KORVANE_ANSWER_PAIRED = 2,    // beside a guess, on all threads
};

enum KorvaneModelStatus {
  KORVANE_MODEL_OK = 0,
  KORVANE_MODEL_FAILED = 1,        // the model could not be loaded or run
  KORVANE_MODEL_TOO_LONG = 2,      // the prompt leaves no room for an answer in the context
  KORVANE_MODEL_CUT_OFF = 3,       // the budget or the context ended before the answer did
};

enum KorvaneBatchProof {
  KORVANE_BATCHES_UNTRIED = 0,     // every token alone (KORVANE_ANSWER_ALONE), or no room to prove
  KORVANE_BATCHES_PROVED = 1,      // proved (or refuted) on this answer's first token
  KORVANE_BATCHES_REMEMBERED = 2,  // the verdict kept beside the prefixes by an earlier run
};

enum KorvanePrefixUse {
  KORVANE_PREFIX_EVALUATED = 0,  // evaluated, not kept (no cache, or it could not be written)
  KORVANE_PREFIX_LOADED = 1,     // its kept state was loaded
  KORVANE_PREFIX_STORED = 2,     // evaluated and kept for later runs
};

typedef struct KorvaneModelResult {
  int32_t status;
  char* text;           // the answer, valid UTF-8 (KORVANE_MODEL_OK); released by releaseResult
  size_t length;
  char message[256];    // what went wrong, NUL-terminated, when status is not OK
  int64_t promptTokens;
  int64_t sharedTokens;    // of promptTokens, the shared prefix
  int32_t prefixUse;       // KorvanePrefixUse
  int64_t contextTokens;
  int64_t generatedTokens;
  double runtimeSeconds;   // starting the runtime: loading and scoring ggml's CPU libraries
  double loadSeconds;      // reading (and repacking) the model file and creating the context
  double promptSeconds;    // evaluating the prompt, the prefix's state loaded or kept included
  double prefixSeconds;    // of which evaluating, loading or keeping the shared prefix
  double generateSeconds;  // sampling and evaluating the answer
  double grammarSeconds;   // of which choosing tokens under the grammar
  int64_t refusedPicks;    // answer tokens for which the grammar refused the model's best,
                           // so that the whole vocabulary was masked
  int64_t evaluations;     // the answer's batches: one per token but for accepted drafts, and
                           // two more where batches were proved to give its numbers
  int64_t draftsAccepted;  // answer tokens whose logits came with the batch before them
  int64_t forcedAccepted;  // of which drafts the grammar forced (the rest were copied)
  int64_t draftsEvaluated; // draft tokens evaluated behind a chosen one, accepted or not
  int64_t cacheMismatches; // evaluations before which the cache did not hold exactly the
                           // positions before the token's, as the single-token path would
  int32_t batchProof;      // KorvaneBatchProof
  uint64_t logitsDigest;   // digestLogits: FNV-1a over every step's logits, in order
} KorvaneModelResult;

typedef struct KorvaneModelTable {
  int32_t version;  // KORVANE_MODEL_TABLE_VERSION
  // Loads the model, answers, and frees everything it made but the result text.
  void (*generate)(const KorvaneModelRequest* request, KorvaneModelResult* result);
  void (*releaseResult)(KorvaneModelResult* result);
} KorvaneModelTable;

#ifdef __cplusplus
}
#endif
