#include "platform/model/language_model.h"

#include <chrono>

#include "platform/model/llama/model_module.h"
#include "platform/module.h"

namespace platform {

ModelAnswer answer(const ModelExchange& exchange) {
  ModelAnswer out;
  const auto started = std::chrono::steady_clock::now();
  static const KorvaneModelTable* table =
      loadModuleTable<KorvaneModelTable>(KORVANE_MODEL_MODULE_FILE, KORVANE_MODEL_TABLE_VERSION);
  out.moduleSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!table) {
    out.status = ModelAnswer::Status::runtimeMissing;
    out.message = "the model runtime cannot be loaded";
    return out;
  }

  const KorvaneModelRequest request{
      .modelPath = exchange.modelPath.c_str(),
      .instructions = exchange.instructions.data(),
      .instructionsLength = exchange.instructions.size(),
      .prompt = exchange.prompt.data(),
      .promptLength = exchange.prompt.size(),
      .grammar = exchange.grammar.c_str(),
      .maxTokens = exchange.maxTokens,
      .maxContextTokens = maxContextTokens,
      .threads = exchange.threads,
  };
  KorvaneModelResult result{};
  table->generate(&request, &result);
  switch (result.status) {
    case KORVANE_MODEL_OK: out.status = ModelAnswer::Status::ok; break;
    case KORVANE_MODEL_TOO_LONG: out.status = ModelAnswer::Status::tooLong; break;
    case KORVANE_MODEL_CUT_OFF: out.status = ModelAnswer::Status::cutOff; break;
    default: out.status = ModelAnswer::Status::failed; break;
  }
  if (result.text) out.text.assign(result.text, result.length);
  result.message[sizeof result.message - 1] = '\0';
  out.message = result.message;
  out.promptTokens = result.promptTokens;
  out.contextTokens = result.contextTokens;
  out.generatedTokens = result.generatedTokens;
  out.loadSeconds = result.loadSeconds;
  out.promptSeconds = result.promptSeconds;
  out.generateSeconds = result.generateSeconds;
  out.grammarSeconds = result.grammarSeconds;
  out.refusedPicks = result.refusedPicks;
  table->releaseResult(&result);
  return out;
}

}  // namespace platform
