// The on-device language model facility: whether it can be used on this machine.
#pragma once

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

}  // namespace platform
