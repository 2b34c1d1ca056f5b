// What the written grammars admit, asked of llama.cpp's own grammar engine: each answer
// is fed byte by byte through the tiny model's byte tokens, and it is admitted when
// every byte is and the grammar then allows the end of the answer. Before them, the
// literal form of the texts the grammar spells out.
#include "commands/model/grammar.h"

#include <gtest/gtest.h>
#include <llama.h>

#include <string>
#include <vector>

#include "commands/model/classify.h"
#include "commands/model/interpret.h"
#include "tiny_vocabulary.h"

using namespace commands;

namespace {

// Each case is checked in both directions, so a literal typed wrongly in the table fails the parse
// check even if the writer happens to agree with it.
TEST(JsonStringLiteral, EscapesExactlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"invoice", R"("invoice")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\bills", R"("C:\\bills")"},
      {"a/b", R"("a/b")"},
      {"tab\there\nline\rfeed\bbell\f", R"("tab\there\nline\rfeed\bbell\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"Rechnung f\xC3\xBCr M\xC3\xBCller \xF0\x9F\xA7\xBE", "\"Rechnung f\xC3\xBCr M\xC3\xBCller \xF0\x9F\xA7\xBE\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonStringLiteral(c.text), c.literal);
    // The literal reads back as the same text.
    EXPECT_EQ(Json::parse(c.literal).get<std::string>(), c.text);
  }
}

// Whether the grammar admits text as a whole answer; parsing failures fail the test.
bool admits(const std::string& grammar, const std::string& text) {
  const TinyVocabulary& tiny = TinyVocabulary::instance();
  // A null sampler means that the grammar text did not parse. That is recorded as a failure of its
  // own, since the false returned with it would satisfy each case that expects a refusal.
  llama_sampler* sampler = llama_sampler_init_grammar(tiny.vocab(), grammar.c_str(), "root");
  if (!sampler) {
    ADD_FAILURE() << "grammar does not parse:\n" << grammar;
    return false;
  }
  // Offers the grammar a list of one candidate with logit 0. The grammar sampler sets the logit of
  // a token it refuses to minus infinity and leaves the others alone, so a logit still at 0 means
  // allowed. Asking does not advance the grammar; the accept call below does.
  auto allowed = [&](llama_token token) {
    llama_token_data data{token, 0.0f, 0.0f};
    llama_token_data_array array{&data, 1, -1, false};
    llama_sampler_apply(sampler, &array);
    return data.logit == 0.0f;
  };
  bool admitted = true;
  // Read as unsigned, so that the bytes of UTF-8 text, such as 0xC3, do not turn negative on their
  // way to the token lookup.
  for (unsigned char byte : text) {
    // The question comes before the accept call, because the grammar can advance only over a token
    // it has a place for.
    if (!allowed(tiny.byte(byte))) {
      admitted = false;
      break;
    }
    llama_sampler_accept(sampler, tiny.byte(byte));
  }
  // The end-of-sequence token is allowed only where the grammar may stop. An answer that lacks its
  // closing brace passes each byte and is refused here.
  if (admitted) admitted = allowed(llama_vocab_eos(tiny.vocab()));
  llama_sampler_free(sampler);
  return admitted;
}

// The string alternative carries the reason a schema could not be built. Throwing it fails the
// test with that text; the parameter is taken by value so that the schema can be moved out.
GenerationSchema built(std::variant<GenerationSchema, std::string> schema) {
  if (auto* problem = std::get_if<std::string>(&schema)) throw std::runtime_error(*problem);
  return std::get<GenerationSchema>(std::move(schema));
}

struct Case {
  std::string answer;
  bool admitted;
};

// Every answer gets a sampler of its own through admits, so the state one answer leaves behind
// does not reach the next. A mismatch prints the answer together with the whole grammar.
void expectCases(const std::string& grammar, const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(admits(grammar, c.answer), c.admitted) << c.answer << "\n" << grammar;
}

TEST(ClassificationGrammar, LabelsAreExactLiteralsAndStringsAreBounded) {
  const std::vector<std::string> labels = {"inv\"oice", "C:\\bills", "Rechnung f\xC3\xBCr M\xC3\xBCller \xF0\x9F\xA7\xBE",
                                           "", "tab\there"};
  const std::string grammar = grammarText(built(classificationSchema(labels)), 128);
  // Both arguments are finished JSON literals with their quotes, so that a case decides how a
  // character is spelled: an escaped tab is admitted for the tab label, a raw tab byte is not.
  auto answer = [](const std::string& label, const std::string& evidence) {
    return R"({"label":)" + label + R"(,"evidence":)" + evidence + R"(,"confident":true})";
  };
  // The bound counts the characters between the quotes. This string sits exactly on it and the
  // next one is a single character over, which pins the limit from both sides.
  const std::string longest = "\"" + std::string(maxStringCharacters, 'a') + "\"";
  const std::string tooLong = "\"" + std::string(maxStringCharacters + 1, 'a') + "\"";
  expectCases(grammar, {
      {answer(R"("inv\"oice")", R"("x")"), true},
      {answer(R"("C:\\bills")", R"("")"), true},
      {answer("\"Rechnung f\xC3\xBCr M\xC3\xBCller \xF0\x9F\xA7\xBE\"", R"("\u00e9 \n \/ \\")"), true},
      {answer(R"("")", "\"caf\xC3\xA9\""), true},
      {answer(R"("tab\there")", R"("x")"), true},
      {answer(R"("unknown")", longest), true},
      {R"({"label":"unknown","evidence":"","confident":false})", true},
      // Not one of the labels, or a label written another way.
      {answer(R"("invoice")", R"("x")"), false},
      {answer(R"("inv")", R"("x")"), false},
      {answer(R"("Rechnung f\u00fcr M\u00fcller \ud83e\uddfe")", R"("x")"), false},
      {answer("\"tab\there\"", R"("x")"), false},
      // Strings: bounded, no raw controls, no lone surrogate escapes.
      {answer(R"("unknown")", tooLong), false},
      {answer(R"("unknown")", "\"line\nbreak\""), false},
      {answer(R"("unknown")", R"("\ud800")"), false},
      {answer(R"("unknown")", R"("\x41")"), false},
      // Shape: order, presence, nothing around the object, no free white space.
      {R"({"evidence":"x","label":"unknown","confident":true})", false},
      {R"({"label":"unknown","confident":true})", false},
      {R"({"label":"unknown","evidence":"x","confident":true,"extra":1})", false},
      {R"( {"label":"unknown","evidence":"x","confident":true})", false},
      {R"({"label":"unknown","evidence":"x","confident":true} )", false},
      {"{\n\"label\":\"unknown\",\"evidence\":\"x\",\"confident\":true}", false},
      {R"({"label": "unknown","evidence":"x","confident":true})", false},
      {R"({"label":"unknown", "evidence":"x","confident":true})", false},
      {R"({"label":"unknown","evidence":"x","confident":yes})", false},
      {R"({"label":"unknown","evidence":"x","confident":true)", false},
  });
}

// Repeats one fixed group, so that the count alone decides whether the list is admitted. The
// optional form adds file_types, the plain one leaves names empty.
std::string groups(int count, bool withOptional = false) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += withOptional ? R"({"name":"Sheets","destination":"Sheets","kind":"file_type","file_types":["xlsx","csv"]})"
                        : R"({"name":"","destination":"","kind":"content"})";
  }
  return out + "]";
}

// The tail is placed after the last required property and before the closing brace, so it must
// bring its own leading comma.
std::string rule(const std::string& groupList, const std::string& tail = "") {
  return R"({"groups":)" + groupList + R"(,"supported":true,"ambiguous":false)" + tail + "}";
}

// With a ceiling of 2, two groups pass and three fail. Optional properties may be left out but
// keep their place: file_types comes before category_description, and note comes last. An empty
// file_types list passes, a trailing comma in it does not.
TEST(RuleGrammar, GroupCeilingAndOptionalProperties) {
  const std::string grammar = grammarText(built(ruleSchema(2)), 512);
  expectCases(grammar, {
      {rule("[]"), true},
      {rule(groups(1)), true},
      {rule(groups(2, true)), true},
      {rule(groups(3)), false},
      {rule("[]", R"(,"note":"Which folders?")"), true},
      // Compact only: a blank after ":" or "," is white space too.
      {rule("[]", R"(, "note": "Which folders?")"), false},
      {rule("[]", R"(,"note": "Which folders?")"), false},
      {R"({"groups":[],"supported":true,"note":"x","ambiguous":false})", false},
      {rule(R"([{"name":"A","destination":"A","kind":"content","category_description":"Bills."}])"), true},
      {rule(R"([{"name":"A","destination":"A","kind":"file_type","file_types":[],"category_description":"x"}])"), true},
      {rule(R"([{"name":"A","destination":"A","kind":"content","category_description":"x","file_types":[]}])"), false},
      {rule(R"([{"name":"A","destination":"A","kind":"folder"}])"), false},
      {rule(R"([{"name":"A","kind":"content","destination":"A"}])"), false},
      {rule(R"([{"name":"A","destination":"A","kind":"file_type","file_types":["a","b","c","d","e","f","g"]}])"), true},
      {rule(R"([{"name":"A","destination":"A","kind":"file_type","file_types":["a",]}])"), false},
  });
  // With a ceiling of zero the list itself stays required, and empty is its one admitted form.
  expectCases(grammarText(built(ruleSchema(0)), 512), {{rule("[]"), true}, {rule(groups(1)), false}});
}

TEST(RuleGrammar, LargeCeilingsStayExact) {
  // A ceiling the budget can never reach is written unbounded; one it can is spelled out
  // exactly, also beyond the 2000 repetitions the grammar parser would silently drop.
  expectCases(grammarText(built(ruleSchema(5000)), 512), {{rule(groups(12)), true}});
  // The larger budget keeps this ceiling within reach, so it has to be spelled out. One group on
  // either side proves it: 2100 are admitted and 2101 are refused.
  const std::string exact = grammarText(built(ruleSchema(2100)), 8192);
  expectCases(exact, {{rule(groups(2100)), true}, {rule(groups(2101)), false}});
}

// The comma before a property depends on what was written before it. Here a may be absent in front
// of the required b, so b must be admitted both as the first property and after a comma.
TEST(ObjectGrammar, OptionalPropertiesAnywhere) {
  const GenerationSchema schema = built(makeGenerationSchema(
      objectSchema("Mixed", std::nullopt,
                   {{"a", std::nullopt, stringSchema(), true},
                    {"b", std::nullopt, booleanSchema(), false},
                    {"c", std::nullopt, stringSchema(), true}}),
      {}));
  expectCases(grammarText(schema, 64), {
      {R"({"b":true})", true},
      {R"({"a":"x","b":false})", true},
      {R"({"b":true,"c":"y"})", true},
      {R"({"a":"x","b":true,"c":"y"})", true},
      {R"({})", false},
      {R"({"a":"x"})", false},
      {R"({,"b":true})", false},
      {R"({"b":true,"a":"x"})", false},
  });
  // With nothing required, the empty object is a full answer, and whichever property comes first
  // has to go without a comma.
  const GenerationSchema allOptional = built(makeGenerationSchema(
      objectSchema("Loose", std::nullopt,
                   {{"a", std::nullopt, stringSchema(), true}, {"c", std::nullopt, booleanSchema(), true}}),
      {}));
  expectCases(grammarText(allOptional, 64), {
      {R"({})", true},
      {R"({"a":"x"})", true},
      {R"({"c":false})", true},
      {R"({"a":"x","c":true})", true},
      {R"({"c":true,"a":"x"})", false},
      {R"({,})", false},
  });
}

}  // namespace
