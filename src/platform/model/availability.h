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

namespace platform {

enum class ModelAvailability {
  runtimeMissing,     // no usable runtime on this system at all
  available,
  memoryTooSmall,     // physical memory cannot hold the model and its working memory
  notEnabled,         // no model installed
  notReady,           // a model is being installed
  unavailable,        // any other reason
};

// Decides without loading the runtime or the weights; asks afresh on every call.
ModelAvailability systemModelAvailability();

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

}  // namespace platform
