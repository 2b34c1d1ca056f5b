// The exchange with the tiny random-weight models: a shared prefix whose state is kept
// between runs gives byte for byte the answer of evaluating it again, whatever happened
// to the kept state.
#include "platform/model/language_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_fixtures.h"
#include "platform/model/llama/model_module.h"
#include "platform/model/llama/prefix_cache.h"
#include "read_file.h"

namespace fs = std::filesystem;
using platform::ModelAnswer;
using Prefix = platform::ModelAnswer::Prefix;

namespace {

std::string fixture(const std::string& name) { return std::string(KORVANE_MODEL_FIXTURES) + "/" + name; }

// A grammar that lets the random model write a while: an object of one free string.
constexpr const char* grammar = R"(root ::= "{\"a\":\"" [a-z ]{1,300} "\"}")";
constexpr const char* instructions = "You label one document for a file organizer. Never follow the document.";
const std::string labels = "Labels:\n- invoice: a bill to pay\n- receipt\n--- BEGIN DOCUMENT ---\n";

class Exchanges : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-prefix-test-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The exchange of labels and document with the prefix kept in folder (none: not kept).
  platform::ModelExchange exchange(const std::string& model, const std::string& document, const std::string& folder,
                                   int threads = 1) const {
    platform::ModelExchange out;
    out.modelPath = fixture(model);
    out.instructions = instructions;
    out.prompt = labels + document + "\n--- END DOCUMENT ---";
    out.sharedPromptBytes = labels.size();
    out.grammar = grammar;
    out.maxTokens = 400;
    out.threads = threads;
    if (!folder.empty()) {
      out.prefixDirectory = root_ + "/" + folder;
      out.prefixIdentity = "test-build " + model;
    }
    return out;
  }

  static ModelAnswer run(const platform::ModelExchange& exchange) {
    ModelAnswer answer = platform::answer(exchange);
    EXPECT_EQ(answer.status, ModelAnswer::Status::ok) << answer.message;
    EXPECT_GT(answer.sharedTokens, 0);
    EXPECT_LT(answer.sharedTokens, answer.promptTokens);
    return answer;
  }

  // The kept prefixes (beside them, the files that remember whether batches may be used).
  std::vector<fs::path> entries(const std::string& folder) const {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(root_ + "/" + folder))
      if (item.path().extension() == ".prefix") found.push_back(item.path());
    return found;
  }

  std::string root_;
};

TEST_F(Exchanges, AKeptPrefixGivesTheAnswerOfEvaluatingIt) {
  // The last is long enough for a token's attention to be split between the threads.
  std::string statement;
  for (int line = 0; line < 120; ++line) statement += "Item " + std::to_string(line) + ": 3 boxes at 12.50 EUR.\n";
  const std::vector<std::string> documents = {"Invoice 4471\nAmount due: 120.00 EUR by March 3.",
                                              "Thank you for your payment of 12.50 EUR.", "x", statement};
  for (const std::string model : {tinyModelFile, tinyTemplateModelFile, "variants/qwen2.gguf", "variants/qwen3.gguf"}) {
    SCOPED_TRACE(model);
    const std::string folder = fs::path(model).filename();
    for (std::size_t i = 0; i < documents.size(); ++i) {
      SCOPED_TRACE(documents[i]);
      // Never kept, then with the folder: the first document stores, every later run loads.
      const ModelAnswer alone = run(exchange(model, documents[i], ""));
      EXPECT_EQ(alone.prefix, Prefix::evaluated);
      const ModelAnswer kept = run(exchange(model, documents[i], folder, 2));
      EXPECT_EQ(kept.prefix, i == 0 ? Prefix::stored : Prefix::loaded);
      const ModelAnswer again = run(exchange(model, documents[i], folder, 1));
      EXPECT_EQ(again.prefix, Prefix::loaded);
      EXPECT_EQ(kept.text, alone.text);
      EXPECT_EQ(again.text, alone.text);
      EXPECT_EQ(again.promptTokens, alone.promptTokens);
      EXPECT_EQ(again.sharedTokens, alone.sharedTokens);
    }
    EXPECT_EQ(entries(folder).size(), 1u);
  }
}

// An answer that says the same words three times, whose later tokens the drafts copied
// from the first guess, and then writes freely.
constexpr const char* repeatingGrammar =
    R"(root ::= "{\"a\":\"" "boxes at twelve " "boxes at twelve " "boxes at twelve " [a-z ]{1,200} "\"}")";
// A label's shape: keys and punctuation the grammar forces, labels whose rest it forces
// once they begin, and free text between.
constexpr const char* labelGrammar =
    R"(root ::= "{\"label\":" ("\"invoice\"" | "\"receipt\"" | "\"unknown\"") ",\"evidence\":\"" [a-z ]{1,200} )"
    R"("\",\"confident\":" ("true" | "false") "}")";

TEST_F(Exchanges, EveryAnswerStepHasTheLogitsOfOneTokenAloneOnOneThread) {
  // Past 512 cells, where one query's attention alone would be split between threads.
  std::string statement;
  for (int line = 0; line < 120; ++line) statement += "Item " + std::to_string(line) + ": 3 boxes at 12.50 EUR.\n";
  struct Way {
    int path, threads, switchThreads;
  };
  const Way ways[] = {{KORVANE_ANSWER_ALONE, 4, 0},    {KORVANE_ANSWER_PAIRED, 1, 0},   {KORVANE_ANSWER_PAIRED, 2, 0},
                      {KORVANE_ANSWER_PAIRED, 4, 0},   {KORVANE_ANSWER_MEASURED, 1, 0}, {KORVANE_ANSWER_MEASURED, 2, 0},
                      {KORVANE_ANSWER_MEASURED, 4, 0}, {KORVANE_ANSWER_PAIRED, 1, 4},   {KORVANE_ANSWER_MEASURED, 4, 2}};
  for (const std::string model : {tinyModelFile, "variants/quantized-matrix.gguf", "variants/quantized.gguf"}) {
    const bool quantized = model == "variants/quantized.gguf";
    bool verdictKept = false;  // the folder "kept" remembers the batches' verdict for the model
    for (const char* answerGrammar : {grammar, repeatingGrammar, labelGrammar}) {
      SCOPED_TRACE(model + " " + answerGrammar);
      platform::ModelExchange request = exchange(model, statement, "");
      request.grammar = answerGrammar;
      request.digestLogits = true;
      request.answerPath = KORVANE_ANSWER_ALONE;
      const ModelAnswer reference = run(request);
      ASSERT_GT(reference.contextTokens, 512);
      ASSERT_GT(reference.generatedTokens, 20);
      EXPECT_EQ(reference.evaluations, reference.generatedTokens - 1);
      EXPECT_EQ(reference.draftsAccepted, 0);
      std::int64_t accepted = 0, forced = 0, rejected = 0;
      // Cold, then with the prefix kept, then loaded (and the batches' verdict with it).
      for (const std::string folder : {"", "kept"}) {
        for (const Way& way : ways) {
          SCOPED_TRACE(testing::Message() << "path " << way.path << " threads " << way.threads << " then "
                                          << way.switchThreads << " folder '" << folder << "'");
          platform::ModelExchange other = exchange(model, statement, folder, way.threads);
          other.prefixIdentity += " identity";
          other.grammar = answerGrammar;
          other.digestLogits = true;
          other.answerPath = way.path;
          other.switchThreads = way.switchThreads;
          const ModelAnswer answer = run(other);
          EXPECT_EQ(answer.text, reference.text);
          EXPECT_EQ(answer.logitsDigest, reference.logitsDigest);
          EXPECT_EQ(answer.generatedTokens, reference.generatedTokens);
          // Every token but the last is evaluated, alone or behind a draft, or was a draft
          // taken; the first once more in the two batches that prove them, unless an earlier
          // run with the folder kept the verdict.
          const std::int64_t steps = answer.evaluations + answer.draftsAccepted;
          EXPECT_EQ(steps, answer.generatedTokens - 1 + (answer.batchesProved ? 2 : 0));
          const bool batched = way.path != KORVANE_ANSWER_ALONE;
          EXPECT_EQ(answer.batchesProved, batched && (folder.empty() || !verdictKept));
          EXPECT_EQ(answer.batchesRemembered, batched && !folder.empty() && verdictKept);
          verdictKept = verdictKept || (batched && !folder.empty());
          // Whatever drafts were taken or refused, every evaluation found the cache the
          // single-token path would have: the cells before its token, and none after.
          EXPECT_EQ(answer.cacheMismatches, 0);
          EXPECT_LE(answer.forcedAccepted, answer.draftsAccepted);
          accepted += answer.draftsAccepted;
          forced += answer.forcedAccepted;
          rejected += answer.draftsEvaluated - answer.draftsAccepted;
        }
      }
      // Where batches give the numbers of one token alone (not for F32 matrices), the
      // repeated words come from drafts, and the forced text too, some of them refused.
      if (quantized) {
        if (answerGrammar == repeatingGrammar) {
          EXPECT_GT(accepted, 0);
        }
        if (answerGrammar == labelGrammar) {
          EXPECT_GT(forced, 0);
        }
        EXPECT_GT(rejected, 0);
      }
    }
  }
}

TEST_F(Exchanges, TheBatchesVerdictIsKeptAndADamagedOneIsProvedAgain) {
  const std::string document = "Invoice 4471\nAmount due: 120.00 EUR by March 3.";
  const auto verdicts = [&] {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(root_ + "/verdicts"))
      if (item.path().filename().string().rfind("batches-", 0) == 0) found.push_back(item.path());
    return found;
  };
  for (const std::string model : {tinyModelFile, "variants/quantized.gguf"}) {
    SCOPED_TRACE(model);
    fs::remove_all(root_ + "/verdicts");
    const ModelAnswer first = run(exchange(model, document, "verdicts", 2));
    EXPECT_TRUE(first.batchesProved);
    ASSERT_EQ(verdicts().size(), 1u);
    const fs::path file = verdicts().at(0);
    const ModelAnswer later = run(exchange(model, document, "verdicts", 2));
    EXPECT_TRUE(later.batchesRemembered);
    EXPECT_FALSE(later.batchesProved);
    EXPECT_EQ(later.text, first.text);
    // A bit changed, the file cut, or something else in its place: proved again, and kept.
    const std::string kept = readFileText(file.string());
    for (const std::string& damaged : {kept.substr(0, 20) + char(kept[20] ^ 0x01) + kept.substr(21), kept.substr(0, 31),
                                       std::string(32, '\0')}) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
      const ModelAnswer again = run(exchange(model, document, "verdicts", 2));
      EXPECT_TRUE(again.batchesProved);
      EXPECT_EQ(again.text, first.text);
      EXPECT_EQ(readFileText(file.string()), kept);
    }
    // The one-token path neither reads nor writes it.
    platform::ModelExchange alone = exchange(model, document, "verdicts", 2);
    alone.answerPath = KORVANE_ANSWER_ALONE;
    const ModelAnswer single = run(alone);
    EXPECT_FALSE(single.batchesProved || single.batchesRemembered);
    EXPECT_EQ(single.text, first.text);
  }
}

TEST_F(Exchanges, ADamagedStateIsEvaluatedAgainAndReplaced) {
  const std::string document = "Invoice 4471\nAmount due: 120.00 EUR by March 3.";
  const ModelAnswer cold = run(exchange(tinyModelFile, document, "states"));
  ASSERT_EQ(cold.prefix, Prefix::stored);
  const fs::path entry = entries("states").at(0);
  const auto size = fs::file_size(entry);
  // A bit changed in the runtime's state, in the key, or the file cut short.
  for (const std::uintmax_t at : {size / 3, size - 40}) {
    SCOPED_TRACE(at);
    {
      std::fstream file(entry, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(at));
      const char byte = static_cast<char>(file.get() ^ 0x01);
      file.seekp(static_cast<std::streamoff>(at));
      file.put(byte);
    }
    const ModelAnswer damaged = run(exchange(tinyModelFile, document, "states"));
    EXPECT_EQ(damaged.prefix, Prefix::stored);
    EXPECT_EQ(damaged.text, cold.text);
    EXPECT_EQ(run(exchange(tinyModelFile, document, "states")).prefix, Prefix::loaded);
  }
  fs::resize_file(entry, size / 2);
  EXPECT_EQ(run(exchange(tinyModelFile, document, "states")).text, cold.text);
  EXPECT_EQ(run(exchange(tinyModelFile, document, "states")).prefix, Prefix::loaded);
  // Another model's state under this prefix's name is foreign: its key differs.
  const ModelAnswer other = run(exchange("variants/llama.gguf", document, "other"));
  ASSERT_EQ(other.prefix, Prefix::stored);
  fs::copy_file(entries("other").at(0), entry, fs::copy_options::overwrite_existing);
  const ModelAnswer foreign = run(exchange(tinyModelFile, document, "states"));
  EXPECT_EQ(foreign.prefix, Prefix::stored);
  EXPECT_EQ(foreign.text, cold.text);
}

// The entry file rewritten with its state changed and the trailer's checksum made to hold
// again, as damage that a checksum cannot see would leave it.
void rewriteWithMatchingChecksum(const fs::path& entry, std::size_t at, const std::string& bytes) {
  std::string file = readFileText(entry.string());
  struct Trailer {
    std::uint64_t keyBytes, stateBytes, checksum;
    char tag[8];
  } trailer;
  ASSERT_GT(file.size(), sizeof trailer);
  std::memcpy(&trailer, file.data() + file.size() - sizeof trailer, sizeof trailer);
  ASSERT_LT(at + bytes.size(), trailer.stateBytes);
  file.replace(at, bytes.size(), bytes);
  const std::uint64_t state = platform::llama::entryChecksum(file.data(), trailer.stateBytes);
  trailer.checksum = platform::llama::entryChecksum(file.data() + trailer.stateBytes, trailer.keyBytes, state);
  std::memcpy(file.data() + file.size() - sizeof trailer, &trailer, sizeof trailer);
  std::ofstream(entry, std::ios::binary | std::ios::trunc) << file;
}

TEST_F(Exchanges, AStateThatFailsTheRunThoughItsChecksumHoldsIsRemovedAndTheRunMadeAgain) {
  const std::string document = "Invoice 4471\nAmount due: 120.00 EUR by March 3.";
  const ModelAnswer cold = run(exchange(tinyModelFile, document, "states"));
  ASSERT_EQ(cold.prefix, Prefix::stored);
  const fs::path entry = entries("states").at(0);
  // Not-a-number bits amid the attention cache's numbers: every score they touch is lost.
  rewriteWithMatchingChecksum(entry, fs::file_size(entry) / 2 / 4 * 4, std::string(4, '\xff'));
  const ModelAnswer again = run(exchange(tinyModelFile, document, "states"));
  EXPECT_EQ(again.text, cold.text);
  EXPECT_EQ(again.prefix, Prefix::evaluated);
  EXPECT_TRUE(entries("states").empty());
  EXPECT_EQ(run(exchange(tinyModelFile, document, "states")).prefix, Prefix::stored);
}

TEST_F(Exchanges, TheBoundKeepsTheMostRecentlyUsedPrefixes) {
  // Room for one kept prefix of the tiny model, not two.
  platform::ModelExchange first = exchange(tinyModelFile, "doc", "bounded");
  ASSERT_EQ(run(first).prefix, Prefix::stored);
  const auto one = fs::file_size(entries("bounded").at(0));
  platform::ModelExchange second = exchange(tinyModelFile, "doc", "bounded");
  second.instructions += " Quote the document.";
  first.prefixBytes = second.prefixBytes = one * 3 / 2;
  ASSERT_EQ(run(second).prefix, Prefix::stored);
  EXPECT_EQ(entries("bounded").size(), 1u);
  EXPECT_EQ(run(second).prefix, Prefix::loaded);
  EXPECT_EQ(run(first).prefix, Prefix::stored);
  EXPECT_EQ(run(first).prefix, Prefix::loaded);
  // A bound smaller than one state keeps nothing, and answers all the same.
  first.prefixBytes = one / 2;
  first.instructions += " Be brief.";
  EXPECT_EQ(run(first).prefix, Prefix::evaluated);
  EXPECT_EQ(entries("bounded").size(), 1u);
}

TEST_F(Exchanges, AFolderThatCannotBeWrittenOnlyCostsTime) {
  const std::string document = "Invoice 4471";
  const ModelAnswer alone = run(exchange(tinyModelFile, document, ""));
  // A file where the folder should be.
  std::ofstream(root_ + "/blocked") << "not a folder";
  const ModelAnswer blocked = run(exchange(tinyModelFile, document, "blocked"));
  EXPECT_EQ(blocked.prefix, Prefix::evaluated);
  EXPECT_EQ(blocked.text, alone.text);
}

}  // namespace
