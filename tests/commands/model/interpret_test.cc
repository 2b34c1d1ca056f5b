// The interpretation exchange as built from the request: the subfolders read from it,
// the prompt, the instructions and their worked examples, and the rule schema.
#include "commands/model/interpret.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/model/schema.h"
#include "text_lines.h"

using namespace commands;

namespace {

// An empty list gets a sentence of its own instead of the longer paragraph with nothing after the
// colon.
TEST(InterpretationPrompt, BackgroundParagraphs) {
  EXPECT_EQ(backgroundParagraph({}), "For background, the folder has no subfolders yet.");
  EXPECT_EQ(backgroundParagraph({"Taxes", "Archive"}),
            "For background only, the folder already contains these subfolders: Taxes, Archive. They are not groups "
            "and not suggestions. Ignore them unless the instruction above asks for one by name, and then use that "
            "name on its own, never as a prefix.");
  EXPECT_EQ(existingSubfolders(Json::parse(R"({"existing_subfolders":["Taxes","Archive"]})")),
            (std::vector<std::string>{"Taxes", "Archive"}));
  // One entry that is not a string voids the whole list; Taxes is not kept. A value that is not an
  // array also reads as no subfolders, without an error.
  EXPECT_TRUE(existingSubfolders(Json::parse(R"({"existing_subfolders":["Taxes",3]})")).empty());
  EXPECT_TRUE(existingSubfolders(Json::parse(R"({"existing_subfolders":"Taxes"})")).empty());
}

// The instruction keeps its leading spaces and its final newline. That newline is why two empty
// lines follow it here, where an instruction without one would leave a single empty line.
TEST(InterpretationPrompt, InstructionPassesUntrimmedAndTheCeilingIsStated) {
  EXPECT_EQ(interpretationPrompt("  put invoices away\n", {"Taxes"}, 3),
            "Answer this instruction, and only this instruction:\n"
            "\n"
            "  put invoices away\n"
            "\n"
            "\n"
            "For background only, the folder already contains these subfolders: Taxes. They are not groups and not "
            "suggestions. Ignore them unless the instruction above asks for one by name, and then use that name on its "
            "own, never as a prefix.\n"
            "Never propose more than 3 groups. That is a ceiling, not a target:\n"
            "answer with exactly one group per folder or category the instruction above\n"
            "names, in its own words, and no others.");
  // Only the opening is shared: the instruction follows it directly.
  EXPECT_EQ(interpretationPrompt("x", {}, 8).substr(0, interpretationOpening.size() + 1),
            std::string(interpretationOpening) + "x");
}

TEST(InterpretationInstructions, SectionsInOrderAndExamplesThatFitTheSchema) {
  const std::vector<std::string> all = lines(interpretationInstructions);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], "You turn one short folder instruction into a structured filing rule for a file organizer.");
  const std::vector<std::string> headings = {
      "Rules you must follow:", "When to answer and when to refuse:", "How long the groups list is:",
      "Worked examples. Each answer has exactly as many groups as the instruction names:"};
  std::vector<std::size_t> at;
  for (const auto& heading : headings) {
    // Zero stands for not found, so the check below fails for an absent heading. It also makes
    // sure that there is a line before the heading to look at.
    std::size_t found = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i] == heading) found = i;
    ASSERT_GT(found, 1u) << heading;
    EXPECT_EQ(all[found - 1], "") << "no empty line before " << heading;
    if (!at.empty()) {
      EXPECT_GT(found, at.back()) << heading;
    }
    at.push_back(found);
  }
  // The rule sections: 6, 7 and 5 lines, each introduced by "- ".
  const std::size_t ruleCounts[] = {6, 7, 5};
  for (std::size_t section = 0; section < 3; ++section) {
    std::size_t rules = 0;
    for (std::size_t i = at[section] + 1; i + 1 < at[section + 1]; ++i) {
      EXPECT_EQ(all[i].rfind("- ", 0), 0u) << all[i];
      ++rules;
    }
    EXPECT_EQ(rules, ruleCounts[section]) << headings[section];
  }
  // Three examples of three lines each, separated by empty lines; every answer is an
  // answer of the schema, with one, two and no groups.
  auto schema = ruleSchema(8);
  ASSERT_TRUE(std::holds_alternative<GenerationSchema>(schema));
  const std::size_t expectedGroups[] = {1, 2, 0};
  // Starts at the empty line after the heading. Each example takes four lines: that empty line,
  // the instruction, the subfolders and the answer.
  std::size_t line = at[3] + 1;
  for (std::size_t example = 0; example < 3; ++example) {
    ASSERT_LT(line + 3, all.size() + 1);
    EXPECT_EQ(all[line], "");
    EXPECT_EQ(all[line + 1].rfind("Instruction: ", 0), 0u);
    EXPECT_EQ(all[line + 2].rfind("Existing subfolders: ", 0), 0u);
    // This is an ASSERT because the next step cuts off the 8 characters of "Answer: " and parses
    // the rest as JSON.
    ASSERT_EQ(all[line + 3].rfind("Answer: ", 0), 0u);
    const Json answer = Json::parse(all[line + 3].substr(8));
    // The examples teach the model the answer format, so an answer that the schema refuses would
    // contradict it. A schema change therefore has to be carried into the instruction text too.
    EXPECT_EQ(schemaMismatch(std::get<GenerationSchema>(schema), answer), std::nullopt) << all[line + 3];
    EXPECT_EQ(answer["groups"].size(), expectedGroups[example]);
    line += 4;
  }
  // After three examples the position must be the end of the text, so a fourth example or a
  // closing line fails here.
  EXPECT_EQ(line, all.size());
}

// A negative ceiling gives an error text instead of a schema, while zero is valid and allows only
// an empty list. The same one-group answer is refused at 0 and accepted at 1, so the ceiling alone
// makes the difference.
TEST(RuleSchema, GroupCeilingComesFromTheRequest) {
  EXPECT_TRUE(std::holds_alternative<std::string>(ruleSchema(-1)));
  auto none = ruleSchema(0);
  ASSERT_TRUE(std::holds_alternative<GenerationSchema>(none));
  const Json empty = Json::parse(R"({"groups":[],"supported":true,"ambiguous":false})");
  const Json one = Json::parse(
      R"({"groups":[{"name":"Invoices","destination":"Invoices","kind":"content"}],"supported":true,"ambiguous":false})");
  EXPECT_EQ(schemaMismatch(std::get<GenerationSchema>(none), empty), std::nullopt);
  EXPECT_NE(schemaMismatch(std::get<GenerationSchema>(none), one), std::nullopt);
  EXPECT_EQ(schemaMismatch(std::get<GenerationSchema>(ruleSchema(1)), one), std::nullopt);
}

}  // namespace
