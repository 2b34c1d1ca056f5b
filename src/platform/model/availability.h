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
#include "platform/model/model_verdict.h"
#include "platform/sandbox.h"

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

// The installed model file opened once: its availability is decided through this
// descriptor, and the runtime loads the same open file (/proc/self/fd/N), whatever
// happens at the path meanwhile.
struct InstalledModel {
  ModelAvailability availability = ModelAvailability::runtimeMissing;
  std::string path;         // the file found at the search paths, if any
  int openError = 0;        // errno of its failed open
  base::UniqueFd file;      // open when a file was found and could be opened
  ModelVerdictCache cache;  // where a verdict on it is remembered
  // The availability waits on the file's header (readInstalledHeader), the one part of
  // deciding it that reads bytes nobody vetted: the caller confines itself first.
  bool headerUnread = false;
};

// Finds the runtime and opens the installed file without reading a byte of it. The
// availability is decided by the runtime, the search paths, the open and a verdict
// remembered for the file for use; else headerUnread. Loads neither the runtime nor the
// weights; asks afresh on every call.
InstalledModel openInstalledModel(CacheUse use);

// What a command that reads the model file or loads it needs once confined: the open
// file and the cache folder.
SandboxAllowance modelSandboxAllowance(const InstalledModel& model);

// Decides the availability that waited on the header, read through the open file (and
// remembered as checkModelDescriptor remembers it).
void readInstalledHeader(InstalledModel& model, CacheUse use);

}  // namespace platform
