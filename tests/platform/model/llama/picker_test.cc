// The token choice over the tiny model's vocabulary and llama.cpp's grammar engine:
// greedy when the grammar admits the best token, the vocabulary masked when it does not
// (only the tokens that may begin there, best first, with the whole vocabulary's
// choice), never an end-of-generation token, never ill-formed UTF-8.
#include "platform/model/llama/picker.h"

#include <gtest/gtest.h>

#include <memory>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tiny_vocabulary.h"

namespace {

using platform::llama::Picker;

struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};

// A picker under one grammar, with logits set token by token (every other token far
// below).
class Picking : public ::testing::Test {
 protected:
  void start(const char* grammar) {
    grammar_.reset(llama_sampler_init_grammar(tiny_.vocab(), grammar, "root"));
    ASSERT_TRUE(grammar_) << grammar;
    picker_ = std::make_unique<Picker>(tiny_.vocab(), grammar_.get());
  }

  // The choice when each byte's token has the logit given; the rest stay at -10.
  std::optional<llama_token> pick(const std::vector<std::pair<unsigned char, float>>& bytes,
                                  std::optional<float> endLogit = std::nullopt) {
    std::vector<float> logits(static_cast<std::size_t>(llama_vocab_n_tokens(tiny_.vocab())), -10.0f);
    for (const auto& [byte, logit] : bytes) logits[static_cast<std::size_t>(tiny_.byte(byte))] = logit;
    if (endLogit) logits[static_cast<std::size_t>(llama_vocab_eos(tiny_.vocab()))] = *endLogit;
    return picker_->pick(logits.data());
  }

  llama_token byte(unsigned char value) const { return tiny_.byte(value); }

  const TinyVocabulary& tiny_ = TinyVocabulary::instance();
  std::unique_ptr<llama_sampler, SamplerFree> grammar_;
  std::unique_ptr<Picker> picker_;
};

TEST_F(Picking, TheBestAdmittedTokenWinsAndTiesGoToTheLowerId) {
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned char, float>> logits;
    unsigned char chosen;
    int refused;  // whether the vocabulary had to be masked
  };
  const Case cases[] = {
      {"best admitted", {{'a', 3}, {'b', 5}}, 'b', 0},
      {"tie, best admitted", {{'b', 5}, {'a', 5}}, 'a', 0},
      {"best refused", {{'c', 9}, {'a', 3}, {'b', 4}}, 'b', 1},
      {"tie, best refused", {{'c', 9}, {'b', 4}, {'a', 4}}, 'a', 1},
  };
  for (const auto& c : cases) {
    start(R"(root ::= "a" | "b")");
    EXPECT_EQ(pick(c.logits), byte(c.chosen)) << c.name;
    EXPECT_EQ(picker_->refusedPicks, c.refused) << c.name;
  }
}

// Masking only the tokens whose text may begin here chooses what masking every token
// would, step after step, under random logits that the grammar mostly refuses.
TEST_F(Picking, TheTokensThatMayBeginChooseAsTheWholeVocabularyWould) {
  const char* grammars[] = {
      R"(root ::= "{\"label\":" ("\"invoice\"" | "\"income\"" | "\"receipt\"") ",\"n\":" [0-9]+ "}")",
      R"(root ::= "{\"quote\":\"" [^"\\]* "\"}")",
  };
  const llama_token size = llama_vocab_n_tokens(tiny_.vocab());
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 4.0f);
  for (const char* text : grammars) {
    start(text);
    std::unique_ptr<llama_sampler, SamplerFree> whole(llama_sampler_init_grammar(tiny_.vocab(), text, "root"));
    Utf8Guard guard;
    int refused = 0;
    for (int step = 0; step < 60; ++step) {
      std::vector<float> logits(static_cast<std::size_t>(size));
      for (float& logit : logits) logit = noise(random);
      std::vector<llama_token_data> every;
      for (llama_token t = 0; t < size; ++t)
        if (!llama_vocab_is_eog(tiny_.vocab(), t) && guard.admits(picker_->piece(t)))
          every.push_back({t, logits[static_cast<std::size_t>(t)], 0.0f});
      llama_token_data_array array{every.data(), every.size(), -1, false};
      llama_sampler_apply(whole.get(), &array);
      std::optional<llama_token> expected;
      for (const llama_token_data& candidate : every)
        if (candidate.logit != -INFINITY &&
            (!expected || candidate.logit > logits[static_cast<std::size_t>(*expected)]))
          expected = candidate.id;
      const std::int64_t before = picker_->refusedPicks;
      const std::optional<llama_token> chosen = picker_->pick(logits.data());
      refused += picker_->refusedPicks > before;
      ASSERT_EQ(chosen, expected) << text << " step " << step;
      if (!chosen) break;
      picker_->take(*chosen);
      llama_sampler_accept(whole.get(), *chosen);
      guard.take(picker_->piece(*chosen));
    }
    EXPECT_GT(refused, 3) << text;  // the masked path was the one tried
  }
}

TEST_F(Picking, NeverTheEndOfGeneration) {
  start(R"(root ::= "a")");
  EXPECT_EQ(pick({{'a', 1}}, 9.0f), byte('a'));
  picker_->take(byte('a'));
  // The grammar now admits only the end, which the picker never takes: the answer ends
  // where its JSON closes instead.
  EXPECT_EQ(pick({{'a', 1}}, 9.0f), std::nullopt);
}

TEST_F(Picking, IllFormedUtf8IsRefusedAcrossTokens) {
  start(R"(root ::= [^"]+)");
  // An overlong lead byte, then a surrogate begun in one token and continued in the next.
  EXPECT_EQ(pick({{0xC0, 9}, {'x', 1}}), byte('x'));
  picker_->take(byte('x'));
  EXPECT_EQ(pick({{0xED, 9}}), byte(0xED));
  picker_->take(byte(0xED));
  EXPECT_EQ(pick({{0xA0, 9}, {0x9F, 1}}), byte(0x9F));
  picker_->take(byte(0x9F));
  EXPECT_EQ(pick({{0x80, 9}, {'y', 1}}), byte(0x80));
  EXPECT_EQ(picker_->refusedPicks, 2);
}

TEST_F(Picking, TheForcedTextIsWhatTheGrammarAdmitsAlone) {
  start(R"(root ::= "{\"label\":" ("\"invoice\"" | "\"income\"" | "\"receipt\"") ",\"n\":" [0-9]+ "}")");
  const auto take = [&](const std::string& text) {
    for (const char c : text) picker_->take(byte(static_cast<unsigned char>(c)));
  };
  struct Step {
    std::string taken;   // written before the question
    std::size_t most;
    std::string forced;
  };
  const Step steps[] = {
      {"", 64, R"({"label":")"},
      {"", 4, R"({"la)"},                // cut at most, and the grammar did not move
      {R"({"label":"i)", 64, "n"},       // invoice or income: one letter, then two ways
      {"nv", 64, R"(oice","n":)"},       // up to the number, which is free
      {R"(oice","n":1)", 64, ""},        // another digit or the end
      {"}", 64, ""},                     // nothing after the end
  };
  for (const Step& step : steps) {
    take(step.taken);
    EXPECT_EQ(picker_->forcedText(step.most), step.forced) << step.taken;
  }
}

TEST_F(Picking, PiecesAreTheTokensText) {
  start(R"(root ::= "a")");
  EXPECT_EQ(picker_->piece(byte('{')), "{");
  EXPECT_EQ(picker_->piece(byte(0xC3)), "\xC3");
  EXPECT_EQ(picker_->piece(llama_vocab_eos(tiny_.vocab())), "");
}

}  // namespace
