// Generation schemas: the shapes the model's answer must take, built the way the
// classify and interpret commands describe them (named objects with ordered, optional
// properties; strings; booleans; string choices; arrays with bounds; references to
// named schemas). From one schema come the JSON Schema text shown to the model, the
// check of the finished answer, and (grammar.h) the grammar that constrains its tokens.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace commands {

struct SchemaProperty;

struct SchemaNode {
  enum class Kind { string, boolean, choice, array, object, reference };
  Kind kind = Kind::string;
  std::string name;                        // choice and object: own name; reference: the target
  std::optional<std::string> description;  // choice and object
  std::vector<std::string> choices;        // choice: allowed values, in order
  std::vector<SchemaNode> items;           // array: exactly one element schema
  std::optional<std::int64_t> minimumElements;
  std::optional<std::int64_t> maximumElements;
  std::vector<SchemaProperty> properties;  // object, in order
};

struct SchemaProperty {
  std::string name;
  std::optional<std::string> description;
  SchemaNode schema;
  bool isOptional = false;
};

SchemaNode stringSchema();
SchemaNode booleanSchema();
SchemaNode choiceSchema(std::string name, std::optional<std::string> description, std::vector<std::string> anyOf);
SchemaNode arraySchema(SchemaNode of, std::optional<std::int64_t> minimumElements,
                       std::optional<std::int64_t> maximumElements);
SchemaNode referenceSchema(std::string name);
SchemaNode objectSchema(std::string name, std::optional<std::string> description, std::vector<SchemaProperty> properties);

// A root with the named schemas that references in it may point to.
struct GenerationSchema {
  SchemaNode root;
  std::vector<SchemaNode> dependencies;

  // The dependency of that name; null when there is none.
  const SchemaNode* dependency(const std::string& name) const;
};

// Checks the parts together: every reference names a dependency, choices are not
// empty, array bounds are not negative and not crossed, names are not repeated. The
// text is the reason when it fails.
std::variant<GenerationSchema, std::string> makeGenerationSchema(SchemaNode root, std::vector<SchemaNode> dependencies);

// Longest string value the grammar admits, in JSON characters (a code point or one
// escape); it keeps the worst-case answer finite.
inline constexpr std::int64_t maxStringCharacters = 256;

// The JSON Schema text included in the prompt, properties in schema order.
std::string jsonSchemaText(const GenerationSchema& schema);

// Whether value is an answer of the schema: types, choices, array bounds, required
// properties present and no others. Nothing when it is; the reason when not.
std::optional<std::string> schemaMismatch(const GenerationSchema& schema, const Json& value);

}  // namespace commands
