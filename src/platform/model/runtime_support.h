// Whether the model runtime can run a complete GGUF model, decided from its header
// alone: an architecture we run (llama, qwen2, qwen3, dense), the settings it reads,
// a tokenizer it knows, exactly the tensors the architecture builds with their shapes,
// and tensor types the CPU arithmetic has: any type with a dot product for a matrix,
// 32-bit floats for a vector; and none of the values the runtime is known to abort on
// (norm epsilons, the data alignment, token texts). A model that fails here would fail
// or crash on loading or on its first evaluation.
#pragma once
#include "platform/model/gguf.h"

namespace platform {

bool runtimeRunsModel(const GgufCheck& header);

}  // namespace platform
