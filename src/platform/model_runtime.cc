/*
 * Answers from the runtime module's presence alone: runtimeMissing without it, unavailable with
 * it.
 */
#include "platform/model_runtime.h"

#include "platform/module.h"

namespace platform {

ModelAvailability systemModelAvailability() {
  if (!findModule(modelModuleFile)) return ModelAvailability::runtimeMissing;
  return ModelAvailability::unavailable;
}

}  // namespace platform
