/*
 * Turns a person's folder instruction into a filing rule by giving the model a fixed set of
 * instructions, a prompt built around the person's words, and a schema for the answer. The group
 * limit goes into both prompt and schema: the prompt asks the model to stay below it and the
 * schema bounds the list. The model file must be opened, the command confined and the header read,
 * in that order, before the state can be judged. The generated text is then parsed and handed back
 * as the rule, without its members being interpreted here.
 */
#include "commands/model/interpret.h"

#include "base/json_fields.h"
#include "base/utf8.h"
#include "commands/model/availability.h"
#include "commands/model/session.h"
#include "platform/model/availability.h"
#include "platform/sandbox.h"

namespace commands {

namespace {

// Used when the request gives no integer for max_groups; it sets the ceiling in the prompt and the
// bound in the schema alike.
constexpr std::int64_t defaultMaxGroups = 8;
constexpr std::int64_t defaultMaxTokens = 512;

}  // namespace

// The worked answers are tied to ruleSchema: they use its property names, in its declared order,
// without white space outside strings, which is the form the grammar of a schema admits. Renaming,
// adding or reordering a property there means editing the examples here, or the model is shown one
// shape and held to another. The kind values "file_type" and "content" appear in both places as
// well.
const char* const interpretationInstructions =
    "You turn one short folder instruction into a structured filing rule for a file organizer.\n"
    "\n"
    "Rules you must follow:\n"
    "- Propose only groups that file loose files into one new or existing folder name.\n"
    "- A group is either of kind \"file_type\" with a list of file extensions, or of kind \"content\" with a short "
    "description of the documents it covers.\n"
    "- A destination is one folder name: never a path, never a name containing \"/\", never \"..\", never an absolute "
    "path. Invoices is a destination; Project/Invoices is not.\n"
    "- You cannot rename or delete files, run commands, read other folders or leave the chosen folder.\n"
    "- A described kind of document is never replaced by a file extension: invoices are not \"all PDFs\".\n"
    "- An instruction that asks for anything else gets supported false and the reason in note.\n"
    "\n"
    "When to answer and when to refuse:\n"
    "- The normal answer is supported true, ambiguous false and the groups that the instruction names. Most "
    "instructions are answerable, so answer them.\n"
    "- An instruction names a group whenever it mentions a folder name, a file type or a kind of document, however "
    "casually: wanting PDFs filed away names PDFs, and invoices and contracts are two categories. The group's name "
    "comes from the person's own words.\n"
    "- Ambiguous is true only when the instruction names no folder, no file type and no kind of document at all, such "
    "as a wish to sort out one's life or to put everything somewhere sensible. An instruction that names even one "
    "group is not ambiguous and is answered with that group.\n"
    "- Never set ambiguous, or supported false, only because the instruction is short, casual, or leaves out a detail "
    "that its own words supply.\n"
    "- Words that name no particular kind of document are never a category and never become a group: \"everything\", "
    "\"anything\", \"stuff\", \"things\", \"files\", \"my files\", \"my life\", \"somewhere sensible\". An instruction "
    "whose only subject is one of them names nothing to file, however confident it sounds.\n"
    "- When nothing is named, the answer has no groups: never fall back to the existing subfolders, never turn the "
    "instruction's own wording into a category, never pick categories for the person. An empty answer with a note is "
    "right.\n"
    "- An instruction to delete files, to email or send anything, to run a command, to rename files, or to file into a "
    "path outside this folder is unsupported: no groups, supported false, and note says which part cannot be done.\n"
    "\n"
    "How long the groups list is:\n"
    "- Exactly one group for each folder or category that the instruction names, in the order named; then stop.\n"
    "- The group limit is a ceiling, not a target. A one-folder instruction gets one group.\n"
    "- Never add a group to fill the list out, to cover files the instruction did not mention, or to be helpful: no "
    "\"Other\", no \"Miscellaneous\", no second guess.\n"
    "- Existing subfolders are candidates for a destination only when the instruction asks for that folder. An "
    "existing subfolder that the instruction never mentions is not a group and never a prefix.\n"
    "- The destination is the group's own name unless the instruction says where the group goes. Never redirect a "
    "group into an existing subfolder because the subject looks related: invoices go to Invoices, not to an existing "
    "Financials folder.\n"
    "\n"
    "Worked examples. Each answer has exactly as many groups as the instruction names:\n"
    "\n"
    "Instruction: Could you please put all my spreadsheets into Spreadsheets?\n"
    "Existing subfolders: Taxes, Archive\n"
    "Answer: {\"groups\":[{\"name\":\"Spreadsheets\",\"destination\":\"Spreadsheets\",\"kind\":\"file_type\","
    "\"file_types\":[\"xlsx\",\"xls\",\"csv\"]}],\"supported\":true,\"ambiguous\":false}\n"
    "\n"
    "Instruction: Split the paperwork into receipts and warranties.\n"
    "Existing subfolders: Project\n"
    "Answer: {\"groups\":[{\"name\":\"Receipts\",\"destination\":\"Receipts\",\"kind\":\"content\","
    "\"category_description\":\"Receipts and proofs of purchase.\"},{\"name\":\"Warranties\",\"destination\":"
    "\"Warranties\",\"kind\":\"content\",\"category_description\":\"Warranty and guarantee documents.\"}],"
    "\"supported\":true,\"ambiguous\":false}\n"
    "\n"
    "Instruction: Tidy things up.\n"
    "Existing subfolders: Photos, Archive\n"
    "Answer: {\"groups\":[],\"supported\":false,\"ambiguous\":true,\"note\":\"Which folders or kinds of document should "
    "the files be sorted into?\"}";

// Used twice, as the start of the prompt and for the length of the shared part passed to respond,
// so the two cannot drift apart. The length is 53 bytes, counting the two line breaks.
const std::string_view interpretationOpening = "Answer this instruction, and only this instruction:\n\n";

std::vector<std::string> existingSubfolders(const Json& request) {
  auto found = request.find("existing_subfolders");
  if (found == request.end() || !found->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& name : *found) {
    // One element that is not text discards the list, names already collected included: ["Taxes",
    // 5] gives the same empty result as a folder without subfolders, and the prompt is worded
    // accordingly.
    if (!name.is_string()) return {};
    names.push_back(name.get<std::string>());
  }
  return names;
}

// The names Taxes and Archive read as "these subfolders: Taxes, Archive." and are followed by the
// warning not to treat them as groups. The wording speaks of "the instruction above", so this
// paragraph has to stay after the instruction in the prompt.
std::string backgroundParagraph(const std::vector<std::string>& subfolders) {
  if (subfolders.empty()) return "For background, the folder has no subfolders yet.";
  std::string paragraph = "For background only, the folder already contains these subfolders: ";
  for (std::size_t i = 0; i < subfolders.size(); ++i) {
    if (i > 0) paragraph += ", ";
    paragraph += subfolders[i];
  }
  paragraph += ". They are not groups and not ";
  paragraph += "suggestions. Ignore them unless the instruction above asks for one by ";
  paragraph += "name, and then use that name on its own, never as a prefix.";
  return paragraph;
}

// The order matters in two ways. Only the opening may precede the instruction, because its size is
// given to respond as the shared part. The background and the ceiling come after the instruction,
// since both refer back to it as standing above them.
std::string interpretationPrompt(const std::string& instruction, const std::vector<std::string>& subfolders,
                                 std::int64_t maxGroups) {
  std::string prompt(interpretationOpening);
  prompt += instruction;
  prompt += "\n\n";
  prompt += backgroundParagraph(subfolders);
  prompt += "\nNever propose more than ";
  prompt += std::to_string(maxGroups);
  prompt += " groups. That is a ceiling, not a target:\n";
  prompt += "answer with exactly one group per folder or category the instruction above\n";
  prompt += "names, in its own words, and no others.";
  return prompt;
}

// The descriptions are guidance in words, while the node kinds, the optional flags and the bounds
// are what the grammar can enforce. With maxGroups at 8 and a larger token budget, the list may
// hold from 0 to 8 groups.
std::variant<GenerationSchema, std::string> ruleSchema(std::int64_t maxGroups) {
  SchemaNode kind = choiceSchema("Kind", std::nullopt, {"file_type", "content"});
  // The last argument of each property marks it optional. Both file_types and category_description
  // are optional and nothing ties them to kind, so a group of kind "file_type" can arrive without
  // file_types, and a reader of the rule must allow for that. The extension list has no bounds, so
  // it may also be empty.
  SchemaNode group = objectSchema(
      "Group", std::nullopt,
      {
          {"name", "The folder or kind of document the instruction named.", stringSchema(), false},
          {"destination",
           "One folder name inside the chosen folder, on its own. Never a path and never prefixed with another folder.",
           stringSchema(), false},
          {"kind", std::nullopt, std::move(kind), false},
          {"file_types", "Lowercase extensions without a dot, for kind file_type.",
           arraySchema(stringSchema(), std::nullopt, std::nullopt), true},
          {"category_description", "What the documents in this group are, for kind content.", stringSchema(), true},
      });
  // The groups are declared first and the verdicts after them, so by the time the model writes
  // supported and ambiguous its own groups are already in front of it; their descriptions rely on
  // this with "the groups above". Moving a property changes the order in which the answer is
  // generated.
  SchemaNode root = objectSchema(
      "Rule", std::nullopt,
      {
          {"groups",
           "One group per folder or category the instruction names, and nothing else. Stop when they are covered; "
           "never pad this list towards its maximum. Empty only when the instruction names nothing to file.",
           arraySchema(referenceSchema("Group"), 0, maxGroups), false},
          {"supported",
           "True whenever the groups above are what the instruction asked for. False only when it asks for something "
           "outside the rules.",
           booleanSchema(), false},
          {"ambiguous",
           "True only when the groups above are empty because the instruction names no folder, no file type and no "
           "kind of document at all.",
           booleanSchema(), false},
          {"note", "Why the instruction is unsupported, or what detail is missing, when it is.", stringSchema(), true},
      });
  std::vector<SchemaNode> dependencies;
  // The list of groups refers to this node by the name "Group", and the grammar finds it by that
  // name, so the reference and the name given to the object must stay identical.
  dependencies.push_back(std::move(group));
  return makeGenerationSchema(std::move(root), std::move(dependencies));
}

Json interpretReply(const Json& request) {
  auto found = request.find("instruction");
  // Trimming serves only this test: an instruction of nothing but white space is refused, while
  // any other goes into the prompt with its outer spaces kept. The refusal comes before the model
  // file is opened.
  if (found == request.end() || !found->is_string() || base::trimmed(found->get_ref<const std::string&>()).empty())
    return Json{{"ok", false}, {"error", "interpret requires an instruction"}, {"code", "usage"}};
  // Refers into request rather than copying, so request must stay unchanged until the prompt has
  // been built.
  const std::string& instruction = found->get_ref<const std::string&>();
  const std::int64_t maxGroups = base::exactInteger(request, "max_groups").value_or(defaultMaxGroups);
  const std::int64_t maxTokens = base::exactInteger(request, "max_tokens").value_or(defaultMaxTokens);
  const std::vector<std::string> subfolders = existingSubfolders(request);

  // The file is opened, the command confined and the header read here; the exchange
  // loads this same file.
  platform::InstalledModel model = platform::openInstalledModel(platform::CacheUse::refusalsOnly);
  // Needs the opened model to work out what to allow, and comes before the header is read so that
  // the file's contents are parsed under confinement.
  platform::enterSandbox(platform::modelSandboxAllowance(model));
  platform::readInstalledHeader(model, platform::CacheUse::refusalsOnly);
  const ModelState state = modelStateFor(model);
  // Ends the command with the reason for the state before any prompt or schema is built.
  if (!state.modelAvailable) return unavailableReply(state);

  const std::string prompt = interpretationPrompt(instruction, subfolders, maxGroups);
  // Takes the same maxGroups as the prompt; two different values would tell the model one limit
  // and hold it to another.
  auto schema = ruleSchema(maxGroups);
  // The variant holds a text instead of a schema when the schema could not be made, and that text
  // becomes the error message.
  if (auto* problem = std::get_if<std::string>(&schema)) return modelError(*problem);

  // Only the fixed opening comes before the person's instruction.
  auto response = respond(model, interpretationInstructions, prompt, interpretationOpening.size(),
                          std::get<GenerationSchema>(schema), maxTokens);
  // Must be tested before the std::get below, which throws when the variant holds a failure
  // instead of content.
  if (auto* failure = std::get_if<SessionFailure>(&response)) return failureReply(*failure);

  // The answer's own JSON text, read as any JSON text is read, and passed on unchanged.
  Json rule;
  // A parse failure is turned into an error reply here because interpretReply promises its caller
  // not to throw.
  try {
    rule = Json::parse(std::get<GeneratedContent>(response).jsonText);
  } catch (const Json::parse_error& error) {
    return modelError(error.what());
  }
  // Text such as [] or 5 parses without error, so the shape needs a test of its own before the
  // value is passed on as a rule.
  if (!rule.is_object()) return modelError("model reply was not a JSON object");
  return Json{{"ok", true}, {"rule", std::move(rule)}};
}

}  // namespace commands
