// The schema model: construction checks and the check of a finished answer. The JSON
// Schema text of each command's schema is tested with the command.
#include <gtest/gtest.h>

#include <string>

#include "commands/model/interpret.h"
#include "commands/model/schema.h"

using namespace commands;

namespace {

// The cases go in pairs where they can: a list of references to Group builds, and the same rule
// with one thing changed is refused. The refused cases ask only for some message, except the one
// whose exact text is given.
TEST(GenerationSchema, ConstructionFailsOnInconsistentParts) {
  auto group = [] { return objectSchema("Group", std::nullopt, {{"name", std::nullopt, stringSchema(), false}}); };
  // Folds both outcomes into one string, so "" stands for a schema that was built and any other
  // text is the reason it was refused.
  auto failure = [](std::variant<GenerationSchema, std::string> built) {
    return std::holds_alternative<std::string>(built) ? std::get<std::string>(built) : std::string();
  };
  std::vector<SchemaNode> groupOnly;
  groupOnly.push_back(group());
  // Fine: a list of references to a dependency, bounds 0 to 3.
  EXPECT_EQ(failure(makeGenerationSchema(
                objectSchema("Rule", std::nullopt, {{"groups", std::nullopt, arraySchema(referenceSchema("Group"), 0, 3), false}}),
                groupOnly)),
            "");
  // Differs from the case above only in the referenced name: Team is not among the dependencies,
  // so the reference has nothing to resolve to.
  EXPECT_NE(failure(makeGenerationSchema(
                objectSchema("Rule", std::nullopt, {{"groups", std::nullopt, arraySchema(referenceSchema("Team"), 0, 3), false}}),
                groupOnly)),
            "");
  // A maximum of -1 is taken as a number below the minimum 0; leaving a maximum out is written
  // std::nullopt.
  EXPECT_EQ(failure(makeGenerationSchema(arraySchema(stringSchema(), 0, -1), {})),
            "array schema whose maximum element count -1 is below its minimum 0");
  EXPECT_NE(failure(makeGenerationSchema(arraySchema(stringSchema(), 4, 3), {})), "");
  // With no maximum there is nothing for the minimum to conflict with, so the refusal comes from
  // the negative minimum itself.
  EXPECT_NE(failure(makeGenerationSchema(arraySchema(stringSchema(), -1, std::nullopt), {})), "");
  EXPECT_NE(failure(makeGenerationSchema(choiceSchema("Empty", std::nullopt, {}), {})), "");
  // The two properties differ in type and in their last flag, so the shared name "a" is what gets
  // refused.
  EXPECT_NE(failure(makeGenerationSchema(objectSchema("Twice", std::nullopt,
                                                      {{"a", std::nullopt, stringSchema(), false},
                                                       {"a", std::nullopt, booleanSchema(), true}}),
                                         {})),
            "");
  // Both nodes are identical, and still the second Group is refused: a dependency name must be
  // unique even when its definitions agree.
  std::vector<SchemaNode> twice;
  twice.push_back(group());
  twice.push_back(group());
  EXPECT_NE(failure(makeGenerationSchema(referenceSchema("Group"), std::move(twice))), "");
}

// Most refused answers depart from a fitting one in a single point, so a failing case points at
// the one check that changed.
TEST(SchemaMismatch, ChecksEveryPartOfTheRuleAnswer) {
  auto built = ruleSchema(2);
  ASSERT_TRUE(std::holds_alternative<GenerationSchema>(built));
  // Refers into built, which must therefore outlive it.
  const GenerationSchema& schema = std::get<GenerationSchema>(built);
  const std::string group = R"({"name":"Invoices","destination":"Invoices","kind":"content"})";
  // One character over the limit. The last accepted case uses substr(1), which leaves 256, so the
  // two cases fix the longest name at exactly 256.
  const std::string longName(257, 'x');
  struct Case {
    std::string answer;
    bool fits;
  };
  // The 2 given to ruleSchema limits the groups: two fit, three do not. The answers also show that
  // note and file_types may be left out, while a missing ambiguous or destination, or an unknown
  // key, is a mismatch.
  const Case cases[] = {
      {R"({"groups":[],"supported":true,"ambiguous":false})", true},
      {R"({"groups":[],"supported":false,"ambiguous":true,"note":"Which folders?"})", true},
      {R"({"groups":[)" + group + "," +
           R"({"name":"Sheets","destination":"Sheets","kind":"file_type","file_types":["xlsx","csv"],"category_description":"x"}],"supported":true,"ambiguous":false})",
       true},
      {R"({"groups":[)" + group + "," + group + "," + group + R"(],"supported":true,"ambiguous":false})", false},
      {R"({"groups":[],"supported":true})", false},
      {R"({"groups":[],"supported":true,"ambiguous":false,"extra":1})", false},
      {R"({"groups":[],"supported":"yes","ambiguous":false})", false},
      {R"({"groups":{},"supported":true,"ambiguous":false})", false},
      {R"({"groups":[{"name":"A","destination":"A","kind":"folder"}],"supported":true,"ambiguous":false})", false},
      {R"({"groups":[{"name":"A","kind":"content"}],"supported":true,"ambiguous":false})", false},
      {R"({"groups":[{"name":"A","destination":"A","kind":"file_type","file_types":[1]}],"supported":true,"ambiguous":false})",
       false},
      {R"({"groups":[{"name":")" + longName + R"(","destination":"A","kind":"content"}],"supported":true,"ambiguous":false})",
       false},
      {R"({"groups":[{"name":")" + longName.substr(1) + R"(","destination":"A","kind":"content"}],"supported":true,"ambiguous":false})",
       true},
      {R"([])", false},
  };
  // Json::parse throws on malformed text, so each answer must be valid JSON; what is tested is the
  // mismatch alone.
  for (const auto& c : cases)
    EXPECT_EQ(schemaMismatch(schema, Json::parse(c.answer)) == std::nullopt, c.fits) << c.answer;
}

}  // namespace
