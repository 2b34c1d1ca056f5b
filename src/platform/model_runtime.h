// The on-device language model facility: whether it can be used on this machine.
//
// The runtime is llama.cpp in a module beside the executable; the model is the
// system's, a GGUF file at the first of modelSearchPaths(). Availability is decided
// from the module's presence, the CPU, physical memory and the file's GGUF header and
// size, without loading the module or reading the weights.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// File name of the model runtime module (see platform/module.h).
inline constexpr const char* modelModuleFile = "korvane-model.so";

enum class ModelAvailability {
  runtimeMissing,     // no usable runtime on this system at all
  available,
  deviceNotEligible,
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

// What the file's GGUF header and size say about it.
enum class GgufState {
  complete,    // header read whole, every tensor's data inside the file
  incomplete,  // a GGUF cut short: header or tensor data runs past the end of the file
  invalid,     // not a GGUF this runtime reads (wrong magic, version, types or layout)
};

struct GgufCheck {
  GgufState state = GgufState::invalid;
  std::uint64_t fileBytes = 0;
};

// Reads the header of the file at path with bounded reads (never mapping it: a file
// still being written could shrink under a mapping).
GgufCheck checkGgufFile(const std::string& path);

// The CPU features the runtime was built for (SSE4.2, AVX, AVX2, BMI2, FMA, F16C) and
// the operating system's saving of AVX state.
bool cpuRunsModelRuntime();

// Resident memory a run needs beyond the model file: context, compute buffers, runtime.
inline constexpr std::uint64_t modelWorkingBytes = std::uint64_t{768} << 20;

// The resident ceiling the helper arms for "classify" and "interpret" (4096 MiB): a
// model whose file and working memory exceed it could never answer.
inline constexpr std::uint64_t modelResidentCeilingBytes = std::uint64_t{4096} << 20;

// Physical memory of the machine in bytes (0 when unknown).
std::uint64_t physicalMemoryBytes();

}  // namespace platform
