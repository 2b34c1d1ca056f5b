// model_timing MODEL THREADS...: one classification exchange per thread count, as
// "classify" makes it, printing where the time goes. Used by bench/model.sh.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/classify.h"
#include "model/session.h"
#include "platform/model/language_model.h"

// Builds one fixed classification request and runs it once per thread count given on the command
// line, printing a line of load, prompt and answer figures for each. The labels, schema and
// entries are prepared before the loop, so the runs differ only in their thread count. An exchange
// that fails ends the program with status 1, and the counts after it are not measured.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: model_timing MODEL THREADS...\n");
    return 2;
  }
  const Json request = Json::parse(
      R"({"text":"Invoice 4471\nAmount due: 120.00 EUR by March 3.\nThank you for your order.",
          "categories":[{"id":"invoice","description":"a bill to pay"},{"id":"receipt","description":"proof of payment"}]})");
  const std::vector<Json> entries = categoryEntries(request);
  const GenerationSchema schema = std::get<GenerationSchema>(classificationSchema(classificationLabels(entries)));
  for (int i = 2; i < argc; ++i) {
    platform::ModelExchange exchange;
    exchange.modelPath = argv[1];
    exchange.instructions = classificationInstructions;
    exchange.prompt = classificationPrompt(entries, request["text"].get<std::string>()) + schemaInstruction(schema);
    exchange.maxTokens = 128;
    // The grammar takes the token limit as an input, so maxTokens has to be set before this line.
    exchange.grammar = grammarText(schema, exchange.maxTokens);
    exchange.threads = std::atoi(argv[i]);
    const platform::ModelAnswer answer = platform::answer(exchange);
    // An answer cut off still has token counts and times to report, so it is printed like a
    // complete one.
    if (answer.status != platform::ModelAnswer::Status::ok && answer.status != platform::ModelAnswer::Status::cutOff) {
      std::fprintf(stderr, "model_timing: %s\n", answer.message.c_str());
      return 1;
    }
    // Times are scaled to milliseconds, but the rates divide by plain seconds: 300 tokens in 1.5 s
    // print as 1500.0 ms and 200 tokens/s.
    std::printf("threads %d: module load %.1f ms, model load %.1f ms, prompt %lld tokens in %.1f ms (%.0f tokens/s), "
                "answer %lld tokens in %.1f ms (%.1f tokens/s)\n",
                exchange.threads, answer.moduleSeconds * 1e3, answer.loadSeconds * 1e3,
                static_cast<long long>(answer.promptTokens), answer.promptSeconds * 1e3,
                answer.promptTokens / answer.promptSeconds, static_cast<long long>(answer.generatedTokens),
                answer.generateSeconds * 1e3, answer.generatedTokens / answer.generateSeconds);
  }
  return 0;
}
