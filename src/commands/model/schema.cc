/*
 * Builds trees of schema nodes, checks them together, and then either writes them out as JSON
 * Schema text or holds a finished answer against them. The builder functions fill in nodes without
 * judging them; makeGenerationSchema does the judging. The text writer and the answer check both
 * rely on its verdict, because they take an array's element schema, and the answer check a
 * reference's target, without testing that it exists. The check, the writer and the answer check
 * each recurse by node kind, so a new kind needs a case in all three.
 */
#include "commands/model/schema.h"

#include <set>

namespace commands {

namespace {

using Kind = SchemaNode::Kind;

// Walks a node and its children; the text is the first problem found.
std::optional<std::string> problemIn(const SchemaNode& node, const std::set<std::string>& named) {
  switch (node.kind) {
    case Kind::string:
    case Kind::boolean:
      return std::nullopt;
    case Kind::choice:
      if (node.choices.empty()) return "choice schema " + node.name + " has no values";
      return std::nullopt;
    case Kind::reference:
      // The target is looked up but not entered. makeGenerationSchema visits each dependency by
      // itself, so this walk ends even when schemas refer to each other in a circle.
      if (!named.count(node.name)) return "reference to unknown schema " + node.name;
      return std::nullopt;
    case Kind::array: {
      // schemaJson and mismatch call items.front(), which is undefined on an empty vector; this
      // test is what makes that call valid.
      if (node.items.size() != 1) return "array schema without an element schema";
      const std::int64_t minimum = node.minimumElements.value_or(0);
      if (minimum < 0) return "array schema with a negative minimum element count";
      // Equal bounds pass and fix the length. A missing minimum counts as 0, so a lone maximum of
      // -1 is refused here as well.
      if (node.maximumElements && *node.maximumElements < minimum)
        return "array schema whose maximum element count " + std::to_string(*node.maximumElements) +
               " is below its minimum " + std::to_string(minimum);
      return problemIn(node.items.front(), named);
    }
    case Kind::object: {
      std::set<std::string> seen;
      for (const auto& property : node.properties) {
        // Names must be unique because the JSON object written from the properties has one slot
        // per key; a repeat would overwrite the earlier schema.
        if (!seen.insert(property.name).second)
          return "object schema " + node.name + " repeats property " + property.name;
        if (auto problem = problemIn(property.schema, named)) return problem;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// --- JSON Schema text ---

using Ordered = nlohmann::ordered_json;

// Works on ordered_json because it keeps insertion order, while nlohmann's default object type
// sorts its keys. The order of the assignments below is therefore the order of the text.
Ordered schemaJson(const SchemaNode& node) {
  Ordered out = Ordered::object();
  switch (node.kind) {
    case Kind::string:
      out["type"] = "string";
      out["maxLength"] = maxStringCharacters;
      break;
    case Kind::boolean:
      out["type"] = "boolean";
      break;
    case Kind::choice:
      out["type"] = "string";
      if (node.description) out["description"] = *node.description;
      out["enum"] = node.choices;
      break;
    case Kind::reference:
      // The name must match a key that jsonSchemaText writes under "$defs"; the target's own
      // schema is not repeated here.
      out["$ref"] = "#/$defs/" + node.name;
      break;
    case Kind::array:
      out["type"] = "array";
      out["items"] = schemaJson(node.items.front());
      if (node.minimumElements) out["minItems"] = *node.minimumElements;
      if (node.maximumElements) out["maxItems"] = *node.maximumElements;
      break;
    case Kind::object: {
      out["type"] = "object";
      if (node.description) out["description"] = *node.description;
      Ordered properties = Ordered::object();
      Ordered required = Ordered::array();
      for (const auto& property : node.properties) {
        Ordered value = schemaJson(property.schema);
        // Replaces the description that an inline choice or object wrote for itself: the
        // property's wording wins.
        if (property.description) value["description"] = *property.description;
        properties[property.name] = std::move(value);
        if (!property.isOptional) required.push_back(property.name);
      }
      out["properties"] = std::move(properties);
      out["required"] = std::move(required);
      // Agrees with mismatch, which refuses unknown keys.
      out["additionalProperties"] = false;
      break;
    }
  }
  return out;
}

// --- answer check ---

std::int64_t codePointCount(const std::string& text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 masks to
  // C0 and counts, A9 masks to 80 and does not, giving 1.
  std::int64_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// Returns the first problem found, depth first. The where argument grows with the descent, as in
// "answer.groups[2].name", so the message points at the failing value; schema is carried along for
// looking up references.
std::optional<std::string> mismatch(const GenerationSchema& schema, const SchemaNode& node, const Json& value,
                                    const std::string& where) {
  switch (node.kind) {
    case Kind::string:
      // The type test has to come first, since get_ref throws when the value holds another type.
      if (!value.is_string()) return where + " is not a string";
      if (codePointCount(value.get_ref<const std::string&>()) > maxStringCharacters) return where + " is too long";
      return std::nullopt;
    case Kind::boolean:
      if (!value.is_boolean()) return where + " is not a boolean";
      return std::nullopt;
    case Kind::choice:
      if (!value.is_string()) return where + " is not a string";
      for (const auto& choice : node.choices)
        if (value.get_ref<const std::string&>() == choice) return std::nullopt;
      return where + " is not one of the allowed values";
    case Kind::reference:
      // Needs a schema accepted by makeGenerationSchema, so that the lookup cannot be null. The
      // value does not shrink at this step, but a dependency is an object or a choice, never
      // another reference, so a circle of references still goes one level deeper into the value
      // each time round and ends with it.
      return mismatch(schema, *schema.dependency(node.name), value, where);
    case Kind::array: {
      if (!value.is_array()) return where + " is not an array";
      const auto size = static_cast<std::int64_t>(value.size());
      if (size < node.minimumElements.value_or(0)) return where + " has too few elements";
      if (node.maximumElements && size > *node.maximumElements) return where + " has too many elements";
      for (std::size_t i = 0; i < value.size(); ++i)
        if (auto problem = mismatch(schema, node.items.front(), value[i], where + "[" + std::to_string(i) + "]"))
          return problem;
      return std::nullopt;
    }
    case Kind::object: {
      if (!value.is_object()) return where + " is not an object";
      // Unknown keys are looked for before missing ones, so an object with both faults is reported
      // for the unknown key.
      for (const auto& [key, _] : value.items()) {
        bool known = false;
        for (const auto& property : node.properties) known = known || property.name == key;
        if (!known) return where + " has the unknown property " + key;
      }
      for (const auto& property : node.properties) {
        auto found = value.find(property.name);
        // Optional means the key may be absent. A key that is present is checked in full, so null
        // for an optional string is still a mismatch.
        if (found == value.end()) {
          if (!property.isOptional) return where + " lacks the property " + property.name;
          continue;
        }
        if (auto problem = mismatch(schema, property.schema, *found, where + "." + property.name)) return problem;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

SchemaNode node(Kind kind, std::string name = {}, std::optional<std::string> description = std::nullopt) {
  SchemaNode out;
  out.kind = kind;
  out.name = std::move(name);
  out.description = std::move(description);
  return out;
}

}  // namespace

SchemaNode stringSchema() { return node(Kind::string); }

SchemaNode booleanSchema() { return node(Kind::boolean); }

SchemaNode choiceSchema(std::string name, std::optional<std::string> description, std::vector<std::string> anyOf) {
  SchemaNode out = node(Kind::choice, std::move(name), std::move(description));
  out.choices = std::move(anyOf);
  return out;
}

SchemaNode arraySchema(SchemaNode of, std::optional<std::int64_t> minimumElements,
                       std::optional<std::int64_t> maximumElements) {
  SchemaNode out = node(Kind::array);
  // Supplies the single element schema that problemIn demands.
  out.items.push_back(std::move(of));
  out.minimumElements = minimumElements;
  out.maximumElements = maximumElements;
  return out;
}

// The name is the target's, and nothing checks here that it exists, so a reference can be built
// before the schema it points to.
SchemaNode referenceSchema(std::string name) { return node(Kind::reference, std::move(name)); }

SchemaNode objectSchema(std::string name, std::optional<std::string> description, std::vector<SchemaProperty> properties) {
  SchemaNode out = node(Kind::object, std::move(name), std::move(description));
  out.properties = std::move(properties);
  return out;
}

// Collects all dependency names before checking any node, so a dependency may refer to itself or
// to one later in the list. The root's name is not collected, so a reference to the root fails
// unless a dependency bears that name. Both arguments are moved into the result only after the
// last check has passed.
std::variant<GenerationSchema, std::string> makeGenerationSchema(SchemaNode root, std::vector<SchemaNode> dependencies) {
  std::set<std::string> named;
  for (const auto& dependency : dependencies) {
    if (dependency.kind != Kind::object && dependency.kind != Kind::choice)
      return std::string("a dependency must be a named object or choice schema");
    if (!named.insert(dependency.name).second) return "schema name " + dependency.name + " is used twice";
  }
  if (auto problem = problemIn(root, named)) return *problem;
  for (const auto& dependency : dependencies)
    if (auto problem = problemIn(dependency, named)) return *problem;
  return GenerationSchema{std::move(root), std::move(dependencies)};
}

// The pointer leads into this schema's own vector, so it holds only while the schema lives and its
// dependencies stay unchanged.
const SchemaNode* GenerationSchema::dependency(const std::string& name) const {
  for (const auto& named : dependencies)
    if (named.name == name) return &named;
  return nullptr;
}

// The root's keys come first and "$defs" last; without dependencies "$defs" is left out. dump()
// without an indent yields a single line.
std::string jsonSchemaText(const GenerationSchema& schema) {
  Ordered out = schemaJson(schema.root);
  if (!schema.dependencies.empty()) {
    Ordered definitions = Ordered::object();
    for (const auto& dependency : schema.dependencies) definitions[dependency.name] = schemaJson(dependency);
    out["$defs"] = std::move(definitions);
  }
  return out.dump();
}

std::optional<std::string> schemaMismatch(const GenerationSchema& schema, const Json& value) {
  return mismatch(schema, schema.root, value, "answer");
}

}  // namespace commands
