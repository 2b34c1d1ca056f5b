// One exchange with the on-device model under a generation schema: the stand-in for a
// fresh model session asked to respond with the schema included in the prompt and
// greedy sampling. Nothing survives the call. A failed exchange becomes the same reply
// in both model commands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/json.h"
#include "commands/model/schema.h"
#include "platform/model/availability.h"
#include "platform/model/language_model.h"

namespace commands {

// The answer, already checked against the schema.
struct GeneratedContent {
  std::string jsonText;  // exactly as generated
  Json value;
};

struct SessionFailure {
  std::string message;
  bool runtimeMissing = false;  // the runtime module could not be loaded at all
};

// The text that follows the instructions: the schema the answer must follow.
std::string schemaInstruction(const GenerationSchema& schema);

// The exchange for a prompt whose first sharedBytes bytes every request with the same
// settings shares (see platform::ModelExchange): the schema goes with the instructions,
// before the prompt, so that only what follows the shared bytes is evaluated anew.
platform::ModelExchange modelExchange(const std::string& instructions, const std::string& prompt,
                                      std::size_t sharedBytes, const GenerationSchema& schema, std::int64_t maxTokens);

// One exchange with the model file already opened and checked. When the runtime
// crashes on it twice with no answer between, the file is remembered as unavailable;
// a child ended from outside is a failure of this run alone.
std::variant<GeneratedContent, SessionFailure> respond(const platform::InstalledModel& model,
                                                        const std::string& instructions, const std::string& prompt,
                                                        std::size_t sharedBytes, const GenerationSchema& schema,
                                                        std::int64_t maxTokens);

// {"ok":false, "error": message, "code":"model_error"}.
Json modelError(const std::string& message);

// The reply to a failed exchange: the runtime-missing refusal when the module could not
// be loaded at all, a model error with the failure's message otherwise.
Json failureReply(const SessionFailure& failure);

}  // namespace commands
