#include "platform/model/language_model.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "platform/model/llama/model_module.h"
#include "platform/module.h"
#include "platform/module_copy.h"
#include "platform/system.h"

namespace platform {
namespace {

// The running child, for the watchdog; cleared before the child is reaped, so its pid
// cannot name another process while it is set.
std::mutex childLock;
pid_t childPid = 0;
bool childStopped = false;

// What crosses the pipe, each record after its kind byte: a notice of the kept prefix
// entry the child is about to load (when it loads one), then the answer: a Wire and the
// answer's text (result.length bytes). A notice stays readable after a crash.
constexpr char noticeRecord = 'p';
constexpr char answerRecord = 'a';

struct PrefixNotice {
  char entry[64];  // the entry's file name in the prefix folder, NUL-terminated
};

struct Wire {
  std::int32_t runtimeLoaded;  // 0: the module could not be loaded
  double moduleSeconds;
  double childSeconds;         // the whole exchange inside the child
  KorvaneModelResult result;   // its text pointer means nothing here
};

void announcePrefix(const char* entryName, void* answerFd) {
  PrefixNotice notice{};
  std::snprintf(notice.entry, sizeof notice.entry, "%s", entryName);
  base::writeAll(*static_cast<const int*>(answerFd),
                 noticeRecord + std::string(reinterpret_cast<const char*>(&notice), sizeof notice));
}

// The exchange itself, in the child.
Wire exchangeInProcess(const ModelExchange& exchange, int answerFd, std::string& text) {
  Wire wire{};
  const auto started = std::chrono::steady_clock::now();
  const KorvaneModelTable* table =
      loadModuleTable<KorvaneModelTable>(KORVANE_MODEL_MODULE_FILE, KORVANE_MODEL_TABLE_VERSION);
  wire.moduleSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!table) return wire;
  wire.runtimeLoaded = 1;
  const KorvaneModelRequest request{
      .modelPath = exchange.modelPath.c_str(),
      .instructions = exchange.instructions.data(),
      .instructionsLength = exchange.instructions.size(),
      .prompt = exchange.prompt.data(),
      .promptLength = exchange.prompt.size(),
      .sharedPromptLength = exchange.sharedPromptBytes,
      .prefixCacheDirectory = exchange.prefixDirectory.c_str(),
      .prefixCacheIdentity = exchange.prefixIdentity.c_str(),
      .prefixCacheBytes = exchange.prefixBytes,
      .prefixLoading = announcePrefix,
      .prefixLoadingContext = &answerFd,
      .grammar = exchange.grammar.c_str(),
      .maxTokens = exchange.maxTokens,
      .maxContextTokens = maxContextTokens,
      .threads = exchange.threads,
      .answerPath = exchange.answerPath,
      .switchThreads = exchange.switchThreads,
      .digestLogits = exchange.digestLogits ? 1 : 0,
  };
  table->generate(&request, &wire.result);
  copyThenRelease(
      [&] {
        if (wire.result.text) text.assign(wire.result.text, wire.result.length);
      },
      [&] { table->releaseResult(&wire.result); });
  wire.result.text = nullptr;
  wire.result.length = text.size();
  return wire;
}

// What the child said: the entry it began to load, and its answer when the bytes hold one whole.
struct ChildReport {
  std::string loadedEntry;  // a plain file name, or empty
  std::optional<ModelAnswer> answer;
};

// The answer when the bytes are one whole answer record after its kind byte.
std::optional<ModelAnswer> decodeAnswer(const std::uint8_t* bytes, std::size_t size) {
  Wire wire;
  if (size < sizeof wire) return std::nullopt;
  std::memcpy(&wire, bytes, sizeof wire);
  if (size - sizeof wire != wire.result.length) return std::nullopt;
  ModelAnswer out;
  out.moduleSeconds = wire.moduleSeconds;
  out.processSeconds = -wire.childSeconds;  // the parent adds its own time
  if (!wire.runtimeLoaded) {
    out.status = ModelAnswer::Status::runtimeMissing;
    out.message = "the model runtime cannot be loaded";
    return out;
  }
  const KorvaneModelResult& result = wire.result;
  switch (result.status) {
    case KORVANE_MODEL_OK: out.status = ModelAnswer::Status::ok; break;
    case KORVANE_MODEL_TOO_LONG: out.status = ModelAnswer::Status::tooLong; break;
    case KORVANE_MODEL_CUT_OFF: out.status = ModelAnswer::Status::cutOff; break;
    default: out.status = ModelAnswer::Status::failed; break;
  }
  out.text.assign(reinterpret_cast<const char*>(bytes) + sizeof wire, result.length);
  out.message.assign(result.message, strnlen(result.message, sizeof result.message));
  out.promptTokens = result.promptTokens;
  out.sharedTokens = result.sharedTokens;
  out.prefix = result.prefixUse == KORVANE_PREFIX_LOADED   ? ModelAnswer::Prefix::loaded
               : result.prefixUse == KORVANE_PREFIX_STORED ? ModelAnswer::Prefix::stored
                                                           : ModelAnswer::Prefix::evaluated;
  out.prefixSeconds = result.prefixSeconds;
  out.contextTokens = result.contextTokens;
  out.generatedTokens = result.generatedTokens;
  out.runtimeSeconds = result.runtimeSeconds;
  out.loadSeconds = result.loadSeconds;
  out.promptSeconds = result.promptSeconds;
  out.generateSeconds = result.generateSeconds;
  out.grammarSeconds = result.grammarSeconds;
  out.refusedPicks = result.refusedPicks;
  out.evaluations = result.evaluations;
  out.draftsAccepted = result.draftsAccepted;
  out.forcedAccepted = result.forcedAccepted;
  out.draftsEvaluated = result.draftsEvaluated;
  out.cacheMismatches = result.cacheMismatches;
  out.batchesRemembered = result.batchProof == KORVANE_BATCHES_REMEMBERED;
  out.batchesProved = result.batchProof == KORVANE_BATCHES_PROVED;
  out.logitsDigest = result.logitsDigest;
  return out;
}

ChildReport decode(const std::vector<std::uint8_t>& bytes) {
  ChildReport report;
  std::size_t at = 0;
  if (bytes.size() >= 1 + sizeof(PrefixNotice) && bytes[0] == noticeRecord) {
    PrefixNotice notice;
    std::memcpy(&notice, bytes.data() + 1, sizeof notice);
    const std::string entry(notice.entry, strnlen(notice.entry, sizeof notice.entry));
    // Only a name inside the folder is ever removed.
    if (entry.find('/') == std::string::npos && entry != "." && entry != "..") report.loadedEntry = entry;
    at = 1 + sizeof notice;
  }
  if (at < bytes.size() && bytes[at] == answerRecord)
    report.answer = decodeAnswer(bytes.data() + at + 1, bytes.size() - at - 1);
  return report;
}

// The weights, the context's memory and the work space are a few large buffers, each
// written whole once. Backed by 2 MiB pages they fault in a few hundred times instead of
// a hundred thousand, which was most of the load time. The child lives for this one
// exchange, so its heap is grown once to what the model will need, advised, and never
// given back; without the advice the buffers still come, in small pages.
void prepareHeap(const std::string& modelPath) {
  struct stat file {};
  if (stat(modelPath.c_str(), &file) != 0 || file.st_size <= 0) return;
  constexpr std::uint64_t hugePage = std::uint64_t{2} << 20;
  // The weights once, room as large again for the context and its work, capped by what
  // the ceiling leaves; untouched, it costs address space only.
  const std::uint64_t bytes =
      std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(file.st_size) + (std::uint64_t{512} << 20),
                              memoryHeadroom());
  if (bytes < 4 * hugePage) return;
  mallopt(M_MMAP_MAX, 0);         // large buffers come from the heap as well
  mallopt(M_TRIM_THRESHOLD, -1);  // which keeps what it was grown by
  void* block = std::malloc(bytes);
  if (!block) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(block) + hugePage - 1) & ~(hugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(hugePage - 1);
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  std::free(block);
}

[[noreturn]] void runChild(const ModelExchange& exchange, pid_t parent, int answerFd) {
  // Ended with the process that waits for it; a parent gone before this took effect
  // leaves nobody to answer.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  // The runtime's abort messages and stdio buffers copied from the parent must not reach
  // the helper's streams: its one reply line is the parent's.
  const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (quiet < 0) _exit(1);
  for (int fd = 0; fd <= 2; ++fd)
    if (dup2(quiet, fd) < 0) _exit(1);
  const auto started = std::chrono::steady_clock::now();
  prepareHeap(exchange.modelPath);
  std::string text;
  Wire wire = exchangeInProcess(exchange, answerFd, text);
  wire.childSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string bytes = answerRecord + std::string(reinterpret_cast<const char*>(&wire), sizeof wire) + text;
  _exit(base::writeAll(answerFd, bytes) ? 0 : 1);
}

ModelAnswer failure(ModelAnswer::Status status, std::string message) {
  ModelAnswer out;
  out.status = status;
  out.message = std::move(message);
  return out;
}

// The longest answer the pipe carries: far beyond any context's worth of tokens.
constexpr std::uint64_t maxAnswerBytes = std::uint64_t{64} << 20;

// Faults of the child's own making; any other signal came from outside it.
bool ownFault(int signal) {
  return signal == SIGSEGV || signal == SIGABRT || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
}

// One exchange in a child of its own; loadedEntry: the kept prefix entry it began to load.
ModelAnswer runExchange(const ModelExchange& exchange, std::string& loadedEntry) {
  const auto started = std::chrono::steady_clock::now();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return failure(ModelAnswer::Status::failed, "the model runtime cannot be started");
  base::UniqueFd reading(ends[0]), writing(ends[1]);
  const pid_t parent = getpid();
  std::unique_lock lock(childLock);
  const pid_t child = fork();
  if (child == 0) {
    reading.close();
    runChild(exchange, parent, writing.get());
  }
  if (child < 0) return failure(ModelAnswer::Status::failed, "the model runtime cannot be started");
  childPid = child;
  childStopped = false;
  lock.unlock();
  writing.close();

  const base::ReadAll read = base::readAll(reading.get(), maxAnswerBytes);
  lock.lock();
  childPid = 0;
  const bool stopped = childStopped;
  lock.unlock();
  if (read.status == base::ReadAll::Status::tooLarge) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  if (read.status == base::ReadAll::Status::ok) {
    ChildReport report = decode(read.bytes);
    loadedEntry = std::move(report.loadedEntry);
    if (report.answer) {
      report.answer->processSeconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      return *report.answer;
    }
  }
  // Ended by this process, which no other answer fills.
  if (read.status == base::ReadAll::Status::tooLarge)
    return failure(ModelAnswer::Status::failed, "the model runtime's answer is too long");
  if (stopped)
    return failure(ModelAnswer::Status::stopped,
                   "the model runtime was stopped: the helper's resident memory passed its ceiling of " +
                       std::to_string(memoryCeiling() >> 20) + " MiB");
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* abbreviation = sigabbrev_np(signal);
    const std::string name = "SIG" + (abbreviation ? std::string(abbreviation) : std::to_string(signal));
    if (ownFault(signal))
      return failure(ModelAnswer::Status::crashed, "the model runtime crashed on this model file (" + name + ")");
    return failure(ModelAnswer::Status::ended, "the model runtime was ended from outside (" + name + ")");
  }
  return failure(ModelAnswer::Status::ended, "the model runtime ended without an answer");
}

}  // namespace

ModelAnswer answer(const ModelExchange& exchange) {
  std::string loadedEntry;
  ModelAnswer first = runExchange(exchange, loadedEntry);
  const bool blamed = first.status == ModelAnswer::Status::crashed ||
                      (first.status == ModelAnswer::Status::failed && first.prefix == ModelAnswer::Prefix::loaded);
  if (loadedEntry.empty() || exchange.prefixDirectory.empty() || !blamed) return first;
  // The kept state may be what broke the run: it goes, and the run is made again from
  // the text alone, whose reply is the same.
  unlink((exchange.prefixDirectory + "/" + loadedEntry).c_str());
  ModelExchange fresh = exchange;
  fresh.prefixDirectory.clear();
  fresh.prefixIdentity.clear();
  std::string ignored;
  return runExchange(fresh, ignored);
}

void shareOneHeap() { mallopt(M_ARENA_MAX, 1); }

std::uint64_t exchangeResidentBytes() {
  pid_t pid;
  {
    const std::lock_guard lock(childLock);
    pid = childPid;
  }
  if (pid == 0) return 0;
  return residentBytes(pid).value_or(0);
}

bool stopExchange() {
  const std::lock_guard lock(childLock);
  if (childPid == 0) return false;
  kill(childPid, SIGKILL);
  childStopped = true;
  return true;
}

}  // namespace platform
