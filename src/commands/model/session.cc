/*
 * Turns instructions, a prompt and a schema into one model run that ends in checked JSON or a
 * failure. The schema serves three times: as text after the instructions, as the grammar, and as
 * the check of the parsed answer. respond fills in the model path and prefix store that
 * modelExchange leaves unset, and records a crash or an answer against the model file before it
 * parses anything.
 */
#include "commands/model/session.h"

#include <algorithm>

#include "commands/model/availability.h"
#include "commands/model/grammar.h"
#include "platform/model/availability.h"
#include "platform/model/language_model.h"

namespace commands {

std::string schemaInstruction(const GenerationSchema& schema) {
  return "\n\nRespond with one JSON object that follows this JSON schema:\n" + jsonSchemaText(schema);
}

platform::ModelExchange modelExchange(const std::string& instructions, const std::string& prompt,
                                      std::size_t sharedBytes, const GenerationSchema& schema, std::int64_t maxTokens) {
  platform::ModelExchange exchange;
  exchange.instructions = instructions + schemaInstruction(schema);
  exchange.prompt = prompt;
  exchange.sharedPromptBytes = sharedBytes;
  // No answer is longer than the budget or the context, whichever is smaller.
  exchange.grammar = grammarText(schema, std::min(maxTokens, platform::maxContextTokens));
  // Passed on uncut: only the grammar gets the smaller limit, so a budget above maxContextTokens
  // reaches the exchange as asked.
  exchange.maxTokens = maxTokens;
  return exchange;
}

std::variant<GeneratedContent, SessionFailure> respond(const platform::InstalledModel& model,
                                                        const std::string& instructions, const std::string& prompt,
                                                        std::size_t sharedBytes, const GenerationSchema& schema,
                                                        std::int64_t maxTokens) {
  if (maxTokens < 1) return SessionFailure{"max_tokens must be at least 1"};
  if (!model.file.valid()) return SessionFailure{"no model file is installed"};

  platform::ModelExchange exchange = modelExchange(instructions, prompt, sharedBytes, schema, maxTokens);
  // The file that was checked, whatever the path names by now.
  exchange.modelPath = "/proc/self/fd/" + std::to_string(model.file.get());
  const platform::PrefixStore store = platform::prefixStore(model.file.get(), model.cache);
  exchange.prefixDirectory = store.directory;
  exchange.prefixIdentity = store.identity;
  platform::ModelAnswer answer = platform::answer(exchange);
  if (answer.status == platform::ModelAnswer::Status::runtimeMissing) return SessionFailure{answer.message, true};
  // A crash is recorded, then falls through to the next test, which returns the failure; other
  // failed statuses leave no record here.
  if (answer.status == platform::ModelAnswer::Status::crashed) platform::rememberCrash(model.file.get(), model.cache);
  if (answer.status != platform::ModelAnswer::Status::ok) return SessionFailure{answer.message};
  // Comes before parsing, so a reply that is not JSON or breaks the schema still counts as an
  // answer.
  platform::rememberAnswered(model.file.get(), model.cache);

  // With exceptions off, malformed text yields a discarded value, which must be tested before use.
  Json value = Json::parse(answer.text, nullptr, false);
  if (value.is_discarded()) return SessionFailure{"model reply is not JSON"};
  if (auto problem = schemaMismatch(schema, value)) return SessionFailure{"model reply does not match the schema: " + *problem};
  return GeneratedContent{std::move(answer.text), std::move(value)};
}

Json modelError(const std::string& message) { return Json{{"ok", false}, {"error", message}, {"code", "model_error"}}; }

Json failureReply(const SessionFailure& failure) {
  // The failure's own message is dropped here; the reply is built from an empty InstalledModel's
  // state.
  if (failure.runtimeMissing) return unavailableReply(modelStateFor(platform::InstalledModel{}));
  return modelError(failure.message);
}

}  // namespace commands
