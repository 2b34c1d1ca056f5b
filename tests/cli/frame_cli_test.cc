// End to end: the process frame, as a caller sees it.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_helper.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Compared byte for byte, so a command added, renamed or reordered in the helper's usage text must
// change here too. The line feed sits in its own ordinary literal because a raw string would keep
// it as a backslash and an n.
const std::string usageLine =
    R"({"code":"usage","error":"usage: korvane-content-helper availability|extract|classify|interpret|image_availability|convert_image|inspect_image|probe_images","ok":false})"
    "\n";

// Compares the raw output instead of parsing it, so key order, escaping and the single closing
// line feed are all checked; `line` must therefore end in a line feed. A usage failure is reported
// on standard output with status 1, never on standard error.
void expectUsageFailure(const HelperRun& run, const std::string& line) {
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, line);
  EXPECT_EQ(run.err, "");
}

TEST(Arguments, CheckedBeforeAnyRead) {
  // Standard input stays open: a read would hang until the time limit.
  HelperInput open{.keepOpen = true};
  expectUsageFailure(runHelper({}, open, 10s), usageLine);
  // Two valid commands are still the wrong number of arguments, answered like none at all.
  expectUsageFailure(runHelper({"availability", "extract"}, open, 10s), usageLine);
  expectUsageFailure(runHelper({"Availability"}, open, 10s),
                     R"({"code":"usage","error":"unknown command Availability","ok":false})" "\n");
  // An empty argument counts as a command name, so the reply is the unknown command with nothing
  // after the blank, not the usage line.
  expectUsageFailure(runHelper({""}, open, 10s), R"({"code":"usage","error":"unknown command ","ok":false})" "\n");
  expectUsageFailure(runHelper({"a/b"}, open, 10s), R"({"code":"usage","error":"unknown command a\/b","ok":false})" "\n");
}

TEST(Availability, ReplyShape) {
  // Bytes waiting on standard input are never read.
  // A model folder that does not exist: no model is installed for this run.
  HelperRun run = runHelper({"availability"},
                            HelperInput{.bytes = "not json", .keepOpen = true,
                                        .env = {"XDG_DATA_HOME=/nonexistent/korvane-test-data"}},
                            10s);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  Json reply = Json::parse(run.out);
  std::vector<std::string> keys;
  // nlohmann's default object iterates in sorted key order, so this proves which keys are present,
  // not their order in the output; Replies.SortedAndSlashEscaped checks that on the raw bytes.
  for (auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"helper_version", "message", "model", "model_available", "ok", "os",
                                            "provider", "readers", "reason"}));
  EXPECT_EQ(reply["helper_version"], "7d3d1af5ff18ff0a");
  EXPECT_EQ(reply["provider"], "apple-system-model");
  EXPECT_EQ(reply["model"], "system-language-model");
  EXPECT_EQ(reply["readers"], (Json{{"embedded_text", true}, {"ocr", true}}));
  EXPECT_EQ(reply["ok"], true);
  std::string os = reply["os"];
  EXPECT_EQ(std::count(os.begin(), os.end(), '.'), 2) << os;
  // The model runtime sits beside the executable; without a model file the state is
  // the not-enabled row (tests/commands/model covers every row).
  if (access("/usr/local/share/korvane-content-helper/model.gguf", F_OK) != 0 &&
      access("/usr/share/korvane-content-helper/model.gguf", F_OK) != 0) {
    // Reached only when neither system-wide model file exists: the XDG_DATA_HOME override above
    // cannot hide those, and a machine that has one skips these three checks.
    EXPECT_EQ(reply["model_available"], false);
    EXPECT_EQ(reply["reason"], "apple_intelligence_not_enabled");
    EXPECT_EQ(reply["message"], "No on-device model is installed. Copy a GGUF model to "
                                "/nonexistent/korvane-test-data/korvane-content-helper/model.gguf, then check again.");
  }
}

// An image_availability request padded with blanks to exactly `size` bytes.
std::string paddedRequest(std::size_t size) {
  std::string body =
      R"({"protocol_version":1,"request_id":"00000000-0000-0000-0000-000000000000","profile":"jpeg-to-png/oriented-rgb/v1"})";
  // Blanks after the closing brace keep the JSON valid, so only the length varies. `size` must not
  // be below the body's length: the unsigned subtraction would wrap and the string constructor
  // throw.
  return body + std::string(size - body.size(), ' ');
}

TEST(RequestBounds, ExactlyAtTheBound) {
  HelperRun accepted = runHelper({"image_availability"}, {.bytes = paddedRequest(65536)});
  EXPECT_EQ(accepted.status, 0);
  EXPECT_EQ(accepted.err, "");
  EXPECT_EQ(Json::parse(accepted.out)["request_id"], "00000000-0000-0000-0000-000000000000");

  // One blank more than the accepted request above, so the refusal can only come from the size.
  expectUsageFailure(runHelper({"image_availability"}, {.bytes = paddedRequest(65537)}),
                     R"({"code":"usage","error":"request exceeds 65536 bytes","ok":false})" "\n");
  // The probe bound is larger; the same bytes under another image command are refused.
  HelperRun probe = runHelper({"probe_images"}, {.bytes = paddedRequest(2097152)});
  // Only the status is checked, since the padded body is an image_availability request and carries
  // no items to probe.
  EXPECT_EQ(probe.status, 0);
  expectUsageFailure(runHelper({"probe_images"}, {.bytes = paddedRequest(2097153)}),
                     R"({"code":"usage","error":"request exceeds 2097152 bytes","ok":false})" "\n");
  expectUsageFailure(runHelper({"convert_image"}, {.bytes = paddedRequest(2097152)}),
                     R"({"code":"usage","error":"request exceeds 65536 bytes","ok":false})" "\n");
}

TEST(RequestBounds, EndlessInputIsCutOff) {
  // The object is never closed, yet the expected reply names the bound, not a parse failure: the
  // helper must answer without waiting for the input to end.
  HelperRun run = runHelper({"extract"}, {.bytes = "{", .endless = true}, 20s);
  expectUsageFailure(run, R"({"code":"usage","error":"request exceeds 65536 bytes","ok":false})" "\n");
}

TEST(RequestShape, NotAnObject) {
  const std::string line = R"({"code":"usage","error":"request is not a JSON object","ok":false})" "\n";
  // The first two are valid JSON of another type, the last two do not parse; all get the same
  // reply.
  for (const char* input : {"[]", "42", "{\"a\":", "nul"})
    expectUsageFailure(runHelper({"extract"}, {.bytes = input}), line);
  // An empty request is an empty object: extract answers its own usage failure.
  expectUsageFailure(runHelper({"extract"}), R"({"code":"usage","error":"extract requires a path","ok":false})" "\n");
}

TEST(Replies, SortedAndSlashEscaped) {
  HelperRun run = runHelper({"image_availability"},
                            {.bytes = R"({"protocol_version":1,"request_id":"a/b","profile":"x/y"})"});
  // A refused image request still exits with 0, and the failure shows only in `ok` and `code`;
  // status 1 goes with the usage failures.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Compared as text because parsing would turn \/ back into / and lose the key order.
  EXPECT_EQ(run.out,
            R"({"code":"invalid_request","message":"request_id must be a UUID","ok":false,"profile":"x\/y","protocol_version":1,"request_id":"a\/b"})"
            "\n");
}

// The value is spliced in as raw JSON, so callers can pass a quoted string or a fraction as well
// as an integer.
std::string imageRequestWithMemory(const std::string& megabytes) {
  return R"({"protocol_version":1,"request_id":"00000000-0000-0000-0000-000000000000","profile":"jpeg-to-png/oriented-rgb/v1","items":[],"limits":{"max_input_bytes":1,"max_output_bytes":1,"max_pixels":1,"max_memory_mb":)" +
         megabytes + "}}";
}

TEST(Watchdog, FiresAboveTheCeiling) {
  // 1 MB is 1 x 1024 x 1024 = 1048576 bytes, less than the running helper occupies even with an
  // empty item list.
  HelperRun run = runHelper({"probe_images"}, {.bytes = imageRequestWithMemory("1")}, 10s);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  const std::string prefix = "content helper: resident memory ";
  const std::string suffix = " exceeded 1048576\n";
  // Must stop the test on failure: with a shorter message the size subtractions below would wrap.
  // Strictly greater leaves at least one character for the number.
  ASSERT_GT(run.err.size(), prefix.size() + suffix.size());
  EXPECT_EQ(run.err.substr(0, prefix.size()), prefix);
  EXPECT_EQ(run.err.substr(run.err.size() - suffix.size()), suffix);
  std::string resident = run.err.substr(prefix.size(), run.err.size() - prefix.size() - suffix.size());
  // std::stoull stops quietly at the first non-digit after a number, so this check is what proves
  // the whole middle part is one number.
  EXPECT_EQ(resident.find_first_not_of("0123456789"), std::string::npos) << resident;
  EXPECT_GT(std::stoull(resident), 1048576u);
}

TEST(Watchdog, NotArmedWithoutAnAcceptableValue) {
  // Were "1" in quotes taken as a number, or 1.5 cut down to 1, the run would end with status 3 as
  // in the test above.
  for (const char* megabytes : {"0", "20000", "\"1\"", "1.5"}) {
    HelperRun run = runHelper({"probe_images"}, {.bytes = imageRequestWithMemory(megabytes)}, 10s);
    EXPECT_EQ(run.status, 0) << megabytes;
    EXPECT_EQ(run.err, "") << megabytes;
    EXPECT_EQ(Json::parse(run.out)["ok"], false) << megabytes;
  }
  HelperRun missing = runHelper({"image_availability"},
                                {.bytes = R"({"protocol_version":1,"request_id":"00000000-0000-0000-0000-000000000000","profile":"jpeg-to-png/oriented-rgb/v1"})"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.err, "");
}

}  // namespace
