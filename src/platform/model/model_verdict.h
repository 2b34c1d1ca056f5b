// The verdicts on model files remembered between runs, so that availability need not
// read a header's megabytes of vocabulary again, and where the evaluated prompt prefixes
// of a model file are kept beside them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/model/gguf.h"

namespace platform {

// What the model file's header says, as availability needs it.
struct ModelFileVerdict {
  GgufState state = GgufState::invalid;
  std::uint64_t fileBytes = 0;
  bool runnable = false;    // complete, and runtimeRunsModel
  bool remembered = false;  // taken from the verdict cache; the header was not read
};

// Where verdicts on complete model files are remembered between runs. A real model's
// header holds megabytes of vocabulary before its tensor list, and reading them costs
// start-up more than the whole rest of "availability".
struct ModelVerdictCache {
  std::string file;                // empty: nothing is remembered
  std::string identity;            // the build and runtime that reached the verdict; no white space
  std::int64_t settledNanoseconds = 2'000'000'000;  // see checkModelFile
};

// The cache of this process: $XDG_CACHE_HOME (or ~/.cache when unset or not absolute)
// /korvane-content-helper/model-verdict, for the executable's GNU build ID and the
// runtime module file at modulePath; the folder is made when missing. Nothing is
// remembered without a build ID, nor when a piece of the folder's path is a symbolic
// link or no folder.
ModelVerdictCache modelVerdictCache(const std::string& modulePath);

// What a remembered verdict may decide: any (availability, which only reports), or only
// a refusal (the model commands, which load the file: its header is read whatever the
// cache says a ready file is).
enum class CacheUse { verdicts, refusalsOnly };

// The verdict remembered for the open model file, when there is one that decides for use
// (read from the cache alone; no byte of the file is read).
std::optional<ModelFileVerdict> rememberedModelVerdict(int fd, const ModelVerdictCache& cache, CacheUse use);

// Checks the open model file, or takes the verdict remembered for it. An entry holds
// for the same file (device, inode, size, modification and change times to the
// nanosecond, mount and file-system IDs) and the same identity; a cache file that is not
// a regular file, or is damaged or unreadable, is ignored and replaced. Only a complete
// file is remembered, only when its times did not move during the check and it last
// changed at least settledNanoseconds ago: a write within the same clock tick would leave
// its times as they were. An entry that says what the header says stays as it is, with
// the crash it may remember (rememberCrash). The cache file is replaced whole (temporary
// file and rename), so readers see the old entry or the new one.
ModelFileVerdict checkModelDescriptor(int fd, const ModelVerdictCache& cache, CacheUse use);

// The same for the file at path (CacheUse::verdicts).
ModelFileVerdict checkModelFile(const std::string& path, const ModelVerdictCache& cache);

// A crash of the runtime of its own on the open file (not an end from outside): the
// first is remembered as suspect, which changes no answer; a second with no answered
// exchange between makes the file unrunnable. Remembered as verdicts are.
void rememberCrash(int fd, const ModelVerdictCache& cache);

// An exchange answered on the open file: a crash remembered for it is forgotten.
void rememberAnswered(int fd, const ModelVerdictCache& cache);

// Where the runtime keeps the evaluated prompt prefixes of an open model file between
// runs: a folder beside the verdict cache and the identity of the file (as the verdict
// cache names it) and of the build. Both empty when nothing may be kept: no build ID, no
// cache folder, or a file that changed too recently for its times to name it.
struct PrefixStore {
  std::string directory;
  std::string identity;
};
PrefixStore prefixStore(int fd, const ModelVerdictCache& cache);

}  // namespace platform
