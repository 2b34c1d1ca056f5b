// The on-device language model facility: whether it can be used on this machine.
//
// The runtime is llama.cpp in a module beside the executable; the model is the
// system's, a GGUF file at the first of modelSearchPaths(). Availability is decided
// from the presence of the module and its libraries, physical memory and the file's
// GGUF header and size, without loading the module or reading the weights: a model
// the runtime could not run (runtime_support.h) is unavailable.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "platform/model/gguf.h"

namespace platform {

enum class ModelAvailability {
  runtimeMissing,     // no usable runtime on this system at all
  available,
  memoryTooSmall,     // physical memory cannot hold the model and its working memory
  notEnabled,         // no model installed
  notReady,           // a model is being installed
  unreadable,         // the installed file cannot be opened (InstalledModel::openError says why)
  unavailable,        // any other reason
};

// Where the model file is looked for, in order: $XDG_DATA_HOME (or ~/.local/share when
// unset or not absolute), then /usr/local/share and /usr/share, each followed by
// /korvane-content-helper/model.gguf.
std::vector<std::string> modelSearchPaths();

// The first search path that names an existing file, if any.
std::optional<std::string> installedModelPath();

// Resident memory a run needs beyond the model file: context, compute buffers, runtime.
inline constexpr std::uint64_t modelWorkingBytes = std::uint64_t{768} << 20;

// The resident ceiling the helper arms for "classify" and "interpret": a model whose
// file and working memory exceed it could never answer.
inline constexpr std::int64_t modelResidentCeilingMegabytes = 4096;
inline constexpr std::uint64_t modelResidentCeilingBytes = std::uint64_t{modelResidentCeilingMegabytes} << 20;

// Physical memory of the machine in bytes (0 when unknown).
std::uint64_t physicalMemoryBytes();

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

// The installed model file opened once: its availability is decided through this
// descriptor, and the runtime loads the same open file (/proc/self/fd/N), whatever
// happens at the path meanwhile.
struct InstalledModel {
  ModelAvailability availability = ModelAvailability::runtimeMissing;
  std::string path;         // the file found at the search paths, if any
  int openError = 0;        // errno of its failed open
  base::UniqueFd file;      // open when a file was found and could be opened
  ModelVerdictCache cache;  // where a verdict on it is remembered
};
// Decides without loading the runtime or the weights; asks afresh on every call.
InstalledModel openInstalledModel(CacheUse use);

}  // namespace platform
