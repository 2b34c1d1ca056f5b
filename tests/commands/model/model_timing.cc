// model_timing MODEL classify|interpret REQUEST.json [--dump DIR] [--path N] [THREADS...]: one
// exchange per thread count ("default": the helper's own choice), built as the command
// builds it (the shared prefix kept under $XDG_CACHE_HOME as the helper keeps it),
// printing where the time goes as one JSON line each. --dump writes the system message,
// the user message and the grammar into DIR (system.txt, user.txt, grammar.gbnf) for
// llama.cpp's own tools; --path evaluates answer tokens as KorvaneAnswerPath N says. Each
// line carries a digest of every answer step's logits, the answer's text, and its drafts
// (accepted, of which forced by the grammar, and evaluated). Used by bench/model.sh.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "commands/model/classify.h"
#include "commands/model/grammar.h"
#include "commands/model/interpret.h"
#include "commands/model/session.h"
#include "base/unique_fd.h"
#include "platform/model/availability.h"
#include "platform/model/language_model.h"
#include "platform/model/llama/model_module.h"
#include "platform/module.h"
#include "read_file.h"

using namespace commands;

namespace {

// A failed open sets the stream's fail state, and the insertion that follows leaves it set, so the
// one check at the end covers both steps. Binary mode keeps the text byte for byte.
bool write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  // At least one argument must follow the request, either a thread count or an option. Wrong usage
  // exits with 2, while a failure during the run exits with 1.
  if (argc < 5) {
    std::fprintf(stderr, "usage: model_timing MODEL classify|interpret REQUEST.json [--dump DIR] [THREADS...]\n");
    return 2;
  }
  const std::string command = argv[2];
  const Json request = Json::parse(readFileText(argv[3]));

  platform::ModelExchange exchange;
  if (command == "classify") {
    const std::vector<Json> entries = categoryEntries(request);
    // std::get throws if the builder returned anything but a schema, so labels that give none end
    // the run before any exchange is timed.
    const auto schema = std::get<GenerationSchema>(classificationSchema(classificationLabels(entries)));
    // The preamble's length marks how many leading bytes of the prompt count as shared; it depends
    // on the entries but not on the text to classify.
    exchange = modelExchange(classificationInstructions,
                             classificationPrompt(entries, request["text"].get<std::string>()),
                             classificationPreamble(entries).size(), schema, request.value("max_tokens", 128));
  } else {
    // The same limit goes into the schema and into the prompt, so the grammar and the wording
    // agree on how many groups are allowed.
    const std::int64_t maxGroups = request.value("max_groups", 8);
    const auto schema = std::get<GenerationSchema>(ruleSchema(maxGroups));
    exchange = modelExchange(
        interpretationInstructions,
        interpretationPrompt(request["instruction"].get<std::string>(), existingSubfolders(request), maxGroups),
        interpretationOpening.size(), schema, request.value("max_tokens", 512));
  }
  // This descriptor has to stay open until the last exchange, because the model path built below
  // names it by number.
  const base::UniqueFd model(open(argv[1], O_RDONLY | O_CLOEXEC));
  const auto module = platform::installedModule(KORVANE_MODEL_MODULE_FILE);
  if (!model.valid() || !module) {
    std::fprintf(stderr, "model_timing: cannot open %s or find the model module\n", argv[1]);
    return 1;
  }
  // With descriptor 3 the path is "/proc/self/fd/3". It leads to the file already opened, the same
  // one the prefix store is given, even if argv[1] is renamed meanwhile.
  exchange.modelPath = "/proc/self/fd/" + std::to_string(model.get());
  // The store is set once for all thread counts, so a prefix stored by one exchange can be loaded
  // by a later one. The "prefix" field tells which happened, and timings should be compared with
  // that in mind.
  const platform::PrefixStore store = platform::prefixStore(model.get(), platform::modelVerdictCache(*module));
  exchange.prefixDirectory = store.directory;
  exchange.prefixIdentity = store.identity;

  // Index of the first argument not yet consumed. For "MODEL classify R.json --dump out 4 8" it
  // moves from 4 to 6, where the counts begin. With no counts after the directory, the loop below
  // does not run and only the three files are written.
  int first = 4;
  if (std::string(argv[4]) == "--dump" && argc > 5) {
    const std::string dir = argv[5];
    if (!write(dir + "/system.txt", exchange.instructions) || !write(dir + "/user.txt", exchange.prompt) ||
        !write(dir + "/grammar.gbnf", exchange.grammar)) {
      std::fprintf(stderr, "model_timing: cannot write into %s\n", dir.c_str());
      return 1;
    }
    first = 6;
  }
  exchange.digestLogits = true;
  // Looked for only at the current position, so --path has to come after --dump DIR and before the
  // thread counts.
  if (first + 1 < argc && std::string(argv[first]) == "--path") {
    exchange.answerPath = std::atoi(argv[first + 1]);
    first += 2;
  }
  for (int i = first; i < argc; ++i) {
    // The default is read from a fresh ModelExchange because the previous pass has overwritten the
    // field in this one.
    exchange.threads = std::string(argv[i]) == "default" ? platform::ModelExchange{}.threads : std::atoi(argv[i]);
    const platform::ModelAnswer answer = platform::answer(exchange);
    // An answer that was cut off still has usable timings, so it is printed with "ended" false.
    // Any other status stops the run, leaving the remaining counts untried.
    if (answer.status != platform::ModelAnswer::Status::ok && answer.status != platform::ModelAnswer::Status::cutOff) {
      std::fprintf(stderr, "model_timing: %s\n", answer.message.c_str());
      return 1;
    }
    // The digest is written as a string because readers that hold JSON numbers as doubles would
    // round integers above 2^53, and two different digests could then look equal.
    const Json line = {{"threads", exchange.threads},
                       {"path", exchange.answerPath},
                       {"ended", answer.status == platform::ModelAnswer::Status::ok},
                       {"module_s", answer.moduleSeconds},
                       {"runtime_s", answer.runtimeSeconds},
                       {"load_s", answer.loadSeconds},
                       {"prompt_tokens", answer.promptTokens},
                       {"context_tokens", answer.contextTokens},
                       {"shared_tokens", answer.sharedTokens},
                       {"prefix", answer.prefix == platform::ModelAnswer::Prefix::loaded   ? "loaded"
                                  : answer.prefix == platform::ModelAnswer::Prefix::stored ? "stored"
                                                                                            : "evaluated"},
                       {"prefix_s", answer.prefixSeconds},
                       {"prompt_s", answer.promptSeconds},
                       {"generated_tokens", answer.generatedTokens},
                       {"generate_s", answer.generateSeconds},
                       {"grammar_s", answer.grammarSeconds},
                       {"refused_picks", answer.refusedPicks},
                       {"evaluations", answer.evaluations},
                       {"drafts_accepted", answer.draftsAccepted},
                       {"forced_accepted", answer.forcedAccepted},
                       {"drafts_evaluated", answer.draftsEvaluated},
                       {"batches", answer.batchesRemembered ? "remembered" : answer.batchesProved ? "proved" : "untried"},
                       {"text", answer.text},
                       {"logits_digest", std::to_string(answer.logitsDigest)},
                       {"process_s", answer.processSeconds}};
    // endl flushes, so each line reaches a pipe as soon as its exchange is done and is kept if a
    // later one fails.
    std::cout << line.dump() << std::endl;
  }
  return 0;
}
