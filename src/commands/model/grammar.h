// The GBNF grammar of a generation schema: what the model's tokens may spell, checked
// by llama.cpp's grammar engine token by token.
#pragma once
#include <cstdint>
#include <string>

#include "commands/model/schema.h"

namespace commands {

// The GBNF grammar (root rule "root") that admits exactly the compact answers of the
// schema: no white space outside strings (so the grammar forces every key, colon, comma
// and brace), strings without raw control characters or surrogate escapes, each at most
// maxStringCharacters long.
// An array needs at least one token per element, so a bound at or above tokenBudget
// can never be reached and is written as unbounded; bounds below it are spelled out
// rule by rule (the grammar parser silently drops repetition counts above 2000).
std::string grammarText(const GenerationSchema& schema, std::int64_t tokenBudget);

// The literal JSON text of a string, as the grammar requires it: '"' and '\' escaped,
// control characters as \b \f \n \r \t or \u00XX, everything else as itself.
std::string jsonStringLiteral(const std::string& text);

}  // namespace commands
