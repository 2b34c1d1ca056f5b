// The "interpret" command: a folder instruction turned into a filing rule.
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
Json interpretReply(const Json& request);

// The instructions of the interpretation session.
extern const char* const interpretationInstructions;

// "existing_subfolders" when every element is text; empty otherwise.
std::vector<std::string> existingSubfolders(const Json& request);

// The background paragraph about the folder's subfolders.
std::string backgroundParagraph(const std::vector<std::string>& subfolders);

// The prompt's fixed opening, before the instruction: what every request shares.
extern const std::string_view interpretationOpening;

// The prompt: the opening, the instruction exactly as received, the background, the group ceiling.
std::string interpretationPrompt(const std::string& instruction, const std::vector<std::string>& subfolders,
                                 std::int64_t maxGroups);

// The "Rule" schema with its "Group" dependency; "groups" holds at most maxGroups.
std::variant<GenerationSchema, std::string> ruleSchema(std::int64_t maxGroups);

}  // namespace commands
