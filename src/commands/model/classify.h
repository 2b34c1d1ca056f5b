// The "classify" command: one label for one document's text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "commands/model/schema.h"

namespace commands {

// Runs on a worker thread through runBlocking; never throws.
Json classifyReply(const Json& request);

// The instructions of the classification session.
extern const char* const classificationInstructions;

// The "categories" entries when every element is an object; empty otherwise.
std::vector<Json> categoryEntries(const Json& request);

// The "id" of every entry whose "id" is text, in order (empty texts and duplicates stay).
std::vector<std::string> classificationLabels(const std::vector<Json>& entries);

// The prompt: a line per entry, the "unknown" line, then the document between its markers.
std::string classificationPrompt(const std::vector<Json>& entries, const std::string& text);

// The prompt up to the document's first byte: what classifying any document under the
// same entries shares.
std::string classificationPreamble(const std::vector<Json>& entries);

// The "Classification" schema: a "Label" choice of labels then "unknown", the evidence
// and the confidence.
std::variant<GenerationSchema, std::string> classificationSchema(const std::vector<std::string>& labels);

}  // namespace commands
