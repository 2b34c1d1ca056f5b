/*
 * Translates a schema tree into GBNF text by walking it once, depth first. Visiting a node returns
 * an expression to embed in its parent, usually a rule name, while the rule bodies collect in a
 * list that is printed after the root rule. Fixed texts such as keys and choices pass through two
 * escapings in order: first as JSON, because that is what the model must write, then as a GBNF
 * literal, because that is how the grammar spells it.
 */
#include "commands/model/grammar.h"

#include <algorithm>
#include <map>
#include <set>

namespace commands {

namespace {

using Kind = SchemaNode::Kind;

// A GBNF literal matching exactly the code points of text (valid UTF-8). Everything
// outside printable ASCII is written as an escape, so the grammar text stays ASCII.
std::string gbnfLiteral(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::uint32_t codePoint = lead;
    std::size_t length = 1;
    // The lead byte gives the sequence length and the top bits; each following byte adds six more.
    // For C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9, written below as \U000000E9.
    if (lead >= 0xF0) { codePoint = lead & 0x07; length = 4; }
    else if (lead >= 0xE0) { codePoint = lead & 0x0F; length = 3; }
    else if (lead >= 0xC0) { codePoint = lead & 0x1F; length = 2; }
    // The second bound keeps a sequence cut off at the end of text from reading past it.
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
      codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    if (codePoint == '"' || codePoint == '\\') {
      out += '\\';
      out += static_cast<char>(codePoint);
    } else if (codePoint >= 0x20 && codePoint < 0x7F) {
      out += static_cast<char>(codePoint);
    } else {
      out += "\\U";
      // Shifts 28 down to 0 in steps of 4 give the eight hex digits that \U takes.
      for (int shift = 28; shift >= 0; shift -= 4) out += hex[(codePoint >> shift) & 0xF];
    }
  }
  return out + "\"";
}

class GrammarWriter {
 public:
  GrammarWriter(const GenerationSchema& schema, std::int64_t tokenBudget) : schema_(schema), budget_(tokenBudget) {}

  std::string write() {
    // Must run before rules_ is printed, since building the root expression is what fills it.
    const std::string root = expression(schema_.root);
    std::string out = "root ::= " + root + "\n";
    for (const auto& rule : rules_) out += rule + "\n";
    return out;
  }

 private:
  // One counter serves all stems, so names cannot clash, and the "-tail-" and "-from-" names built
  // on them are unique too. Names from the schema stay out of rule names, so they may contain
  // characters GBNF would not accept there.
  std::string newRule(const std::string& stem) {
    std::string name = stem + "-" + std::to_string(++counter_);
    return name;
  }

  void addRule(const std::string& name, const std::string& body) { rules_.push_back(name + " ::= " + body); }

  const std::string& shared(const std::string& name) {
    // The insertion doubles as the test for a first use, so the rules are written once however
    // many nodes need them.
    if (sharedRules_.insert(name).second) {
      if (name == "boolean") {
        addRule("boolean", "\"true\" | \"false\"");
      } else if (name == "string") {
        // One character: anything but '"', '\' and controls, or an escape. \u escapes
        // of surrogates are left out: a lone one is not text.
        addRule("string", "\"\\\"\" string-chars \"\\\"\"");
        addRule("string-chars", "string-char{0," + std::to_string(maxStringCharacters) + "}");
        addRule("string-char", "[^\"\\\\\\x00-\\x1F] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" string-hex4)");
        addRule("string-hex4", "[0-9a-cA-Ce-fE-F] hex hex hex | [dD] [0-7] hex hex");
        addRule("hex", "[0-9a-fA-F]");
      }
    }
    return *sharedRules_.find(name);
  }

  std::string expression(const SchemaNode& node) {
    switch (node.kind) {
      case Kind::string:
        return shared("string");
      case Kind::boolean:
        return shared("boolean");
      case Kind::choice: {
        std::string body;
        for (const auto& choice : node.choices) {
          // A literal holds at least its quotes, so an empty body means the first choice, even
          // when that choice is an empty text.
          if (!body.empty()) body += " | ";
          body += gbnfLiteral(jsonStringLiteral(choice));
        }
        const std::string name = newRule("choice");
        addRule(name, body);
        return name;
      }
      case Kind::reference: {
        // Later references to the same name reuse its rule, which also ends the recursion for a
        // type that contains itself.
        auto found = referenceRules_.find(node.name);
        if (found != referenceRules_.end()) return found->second;
        const std::string name = newRule("ref");
        referenceRules_[node.name] = name;  // before the body: a schema may refer to itself
        // The lookup's result is used unchecked, so a reference must name a dependency of this
        // schema.
        addRule(name, expression(*schema_.dependency(node.name)));
        return name;
      }
      case Kind::array:
        return array(node);
      case Kind::object:
        return object(node);
    }
    return "";
  }

  std::string array(const SchemaNode& node) {
    const std::string item = expression(node.items.front());
    const std::string name = newRule("array");
    const std::string next = "\",\" " + item;
    const std::int64_t minimum = node.minimumElements.value_or(0);
    // With a budget of 128, a maximum of 128 or more counts as unbounded and a maximum of 127 is
    // spelled out.
    const bool bounded = node.maximumElements && *node.maximumElements < budget_;
    if (bounded && *node.maximumElements == 0) {
      addRule(name, "\"[\" \"]\"");
      return name;
    }
    // The elements after the first: minimum - 1 required, then the optional tail.
    std::string after;
    for (std::int64_t i = 1; i < minimum; ++i) after += " " + next;
    if (!bounded) {
      after += " (" + next + ")*";
    } else if (*node.maximumElements > std::max<std::int64_t>(minimum, 1)) {
      // tail-k ::= ("," item tail-(k+1))?, written out from the last one back. (An empty
      // alternative may not end a line: the parser would read on into the next rule.)
      const std::int64_t optional = *node.maximumElements - std::max<std::int64_t>(minimum, 1);
      std::string tail;
      for (std::int64_t k = optional; k >= 1; --k) {
        const std::string rule = name + "-tail-" + std::to_string(k);
        addRule(rule, "(" + next + (tail.empty() ? "" : " " + tail) + ")?");
        tail = rule;
      }
      after += " " + tail;
    }
    const std::string elements = item + after;
    addRule(name, minimum == 0 ? "\"[\" (" + elements + ")? \"]\"" : "\"[\" " + elements + " \"]\"");
    return name;
  }

  std::string object(const SchemaNode& node) {
    const std::string name = newRule("object");
    const auto& properties = node.properties;
    const std::size_t count = properties.size();
    std::vector<std::string> pairs;
    for (const auto& property : properties)
      pairs.push_back(gbnfLiteral(jsonStringLiteral(property.name) + ":") + " " + expression(property.schema));
    // following(i): the properties from i on, once at least one has been written.
    auto following = [&](std::size_t from) {
      std::string out;
      for (std::size_t j = from; j < count; ++j) {
        const std::string part = "\",\" " + pairs[j];
        out += properties[j].isOptional ? " (" + part + ")?" : " " + part;
      }
      return out;
    };
    // first(i): the properties from i on, none written yet; an optional one may be
    // skipped, so it needs a rule of its own.
    std::string first;
    // Runs from the last property back because each step needs the result for the ones after it.
    // With a optional and b required, first is b, then the rule for a becomes: a "," b | b.
    for (std::size_t i = count; i-- > 0;) {
      const std::string taken = pairs[i] + following(i + 1);
      if (!properties[i].isOptional) {
        first = taken;
      } else {
        const std::string rule = name + "-from-" + std::to_string(i);
        addRule(rule, first.empty() ? "(" + taken + ")?" : taken + " | " + first);
        first = rule;
      }
    }
    addRule(name, "\"{\" " + (first.empty() ? "" : first + " ") + "\"}\"");
    return name;
  }

  // Held by reference, so the schema must outlive the writer; grammarText finishes with it inside
  // one expression.
  const GenerationSchema& schema_;
  std::int64_t budget_;
  std::vector<std::string> rules_;
  std::set<std::string> sharedRules_;
  std::map<std::string, std::string> referenceRules_;
  int counter_ = 0;
};

}  // namespace

std::string grammarText(const GenerationSchema& schema, std::int64_t tokenBudget) {
  return GrammarWriter(schema, tokenBudget).write();
}

std::string jsonStringLiteral(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // The control test below needs the unsigned value: where char is signed, the bytes of a UTF-8
    // sequence are negative and would otherwise be taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace commands
