// End to end: a decoder that crashes, aborts, runs away or grows inside extract or an
// image command ends that command's child, and the run still answers with one line of
// its own failure (or, past the memory ceiling, ends with status 3), with nothing on
// standard error. A probe whose files only the helper's own code reads runs without a
// child; a crash there is answered the same. A helper built with such a decoder inside (crash_probe.cc) fails as
// KORVANE_TEST_FAILURE says once the command is confined.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.h"
#include "pdf_writer.h"
#include "image_request.h"
#include "read_file.h"
#include "run_helper.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string probePath() { return KORVANE_CRASH_PROBE_PATH; }

struct Failure {
  const char* name;
  std::string imageMessage;  // what the image commands answer
  // What a probe in place answers when it happens there (the helper's own code crashing);
  // empty: it cannot happen there, and the probe answers for its item.
  std::string inPlaceMessage;
};

const Failure failures[] = {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reports a fault and aborts (scripts/test sets abort_on_error); in place
    // the helper's own handler answers first.
    {"segv", "the image decoder crashed (SIGABRT)", "the image decoder crashed (SIGSEGV)"},
#else
    {"segv", "the image decoder crashed (SIGSEGV)", "the image decoder crashed (SIGSEGV)"},
#endif
    {"abort", "the image decoder crashed (SIGABRT)", "the image decoder crashed (SIGABRT)"},
    {"exit", "the image decoder ended without an answer", ""},
    {"two_lines", "the image decoder ended without an answer", ""},
    {"loop", "the image decoder did not finish in time", ""},
};

class Supervised : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-supervised-test-XXXXXX";
    dir = mkdtemp(pattern);
    fs::create_directories(dir + "/out");
    std::ofstream(dir + "/text.pdf") << fixtures::makePdf({fixtures::textPage({"A page of text"})});
    fixtures::writeFile(dir + "/photo.jpg", fixtures::encodeJpeg(24, 16, fixtures::distinctPixels(24, 16, 3)));
    // Its first bytes say HEIC, which only the HEIF module reads: probing it takes a child.
    std::ofstream(dir + "/photo.heic") << std::string("\0\0\0\x18" "ftypheic\0\0\0\0" "mif1heic", 24);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  Json envelope() const {
    return Json{{"protocol_version", 1}, {"request_id", image_request::requestId}, {"profile", "jpeg-to-png/oriented-rgb/v1"}};
  }
  // A JPEG alone is probed in place; a HEIC beside it sends the whole probe to a child.
  Json probeRequest(bool withHeic) const {
    Json probe = envelope();
    probe["items"] = Json::array({{{"path", dir + "/photo.jpg"}, {"to", "png"}}});
    if (withHeic) probe["items"].push_back({{"path", dir + "/photo.heic"}, {"to", "png"}});
    probe["limits"] = image_request::roomyLimits();
    return probe;
  }
  Json convertRequest(const std::string& output) const {
    Json convert = envelope();
    convert["input_path"] = dir + "/photo.jpg";
    convert["output_path"] = output;
    convert["expected_input_identity"] = image_request::identity(dir + "/photo.jpg");
    convert["expected_output_parent_identity"] = image_request::identity(dir + "/out");
    convert["limits"] = image_request::roomyLimits();
    return convert;
  }
  Json inspectRequest(const std::string& output) const {
    const std::string input = dir + "/photo.jpg";
    Json inspect = envelope();
    inspect["source_path"] = input;
    inspect["output_path"] = output;
    inspect["expected_source_sha256"] = image_request::sha256Hex(readFileText(input));
    inspect["expected_output_sha256"] = image_request::sha256Hex(readFileText(output));
    inspect["expected_source_identity"] = image_request::identity(input);
    inspect["expected_output_identity"] = image_request::identity(output);
    inspect["limits"] = image_request::roomyLimits();
    return inspect;
  }

  // One run of the probe helper that must answer with exactly one line and status 0.
  Json reply(const char* failure, const std::string& command, const Json& request) {
    const HelperRun run = runHelperAt(probePath(), {command},
                                      {.bytes = request.dump(), .env = {std::string("KORVANE_TEST_FAILURE=") + failure}},
                                      std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << failure << " " << command << ": " << run.err;
    EXPECT_EQ(run.err, "") << failure << " " << command;
    if (run.out.empty() || run.out.find('\n') != run.out.size() - 1) {
      ADD_FAILURE() << failure << " " << command << " printed no single line: " << run.out;
      return Json();
    }
    return Json::parse(run.out);
  }

  std::string dir;
};

TEST_F(Supervised, EveryFailureOfADecoderIsTheCommandsOwnReply) {
  // An output written by a sound run, for inspect_image to be asked about.
  const std::string written = dir + "/out/written.png";
  ASSERT_EQ(runHelper({"convert_image"}, {.bytes = convertRequest(written).dump()}).status, 0);
  ASSERT_TRUE(fs::exists(written));

  for (const Failure& failure : failures) {
    const Json extracted = reply(failure.name, "extract", Json{{"path", dir + "/text.pdf"}});
    EXPECT_EQ(extracted["ok"], true) << failure.name << " " << extracted;
    EXPECT_EQ(extracted["reason"], "unreadable") << failure.name << " " << extracted;
    EXPECT_EQ(extracted["source"], "none") << failure.name;
    EXPECT_EQ(extracted["pages"], 0) << failure.name;
    EXPECT_TRUE(extracted["seconds"].is_number_float()) << failure.name;

    const std::string output = dir + "/out/" + failure.name + ".png";
    const struct {
      std::string command;
      Json request;
      const char* code;
      const std::string& message;
    } cases[] = {
        // The probe confines itself before it meets the HEIC: what fails at confinement in
        // place is answered there.
        {"probe_images", probeRequest(true), "conversion_failed",
         failure.inPlaceMessage.empty() ? failure.imageMessage : failure.inPlaceMessage},
        {"probe_images", probeRequest(false), "conversion_failed", failure.inPlaceMessage},
        {"convert_image", convertRequest(output), "conversion_failed", failure.imageMessage},
        {"inspect_image", inspectRequest(written), "inspection_failed", failure.imageMessage},
    };
    for (const auto& one : cases) {
      const Json answered = reply(failure.name, one.command, one.request);
      if (one.message.empty()) {
        // Nothing fails where no third-party code runs: the probe answers for its item.
        EXPECT_EQ(answered["ok"], true) << failure.name << " " << answered;
        EXPECT_EQ(answered["items"][0]["ok"], true) << failure.name << " " << answered;
        continue;
      }
      EXPECT_EQ(answered["ok"], false) << failure.name << " " << one.command << " " << answered;
      EXPECT_EQ(answered["code"], one.code) << failure.name << " " << one.command;
      EXPECT_EQ(answered["message"], one.message) << failure.name << " " << one.command;
      EXPECT_EQ(answered["request_id"], image_request::requestId) << failure.name << " " << one.command;
    }
    EXPECT_FALSE(fs::exists(output)) << failure.name;
  }
}

// Past the ceiling a run ends with status 3, whoever holds the memory: a command's child,
// or a probe in place (sampled by its timer, as no thread is started there).
TEST_F(Supervised, TheMemoryCeilingCoversTheChildAndAProbeInPlace) {
  Json convert = convertRequest(dir + "/out/grown.png");
  Json probe = probeRequest(false);
  for (Json* request : {&convert, &probe}) (*request)["limits"]["max_memory_mb"] = 256;
  for (const auto& [command, request] : {std::pair{"convert_image", convert}, std::pair{"probe_images", probe}}) {
    const HelperRun run = runHelperAt(probePath(), {command},
                                      {.bytes = request.dump(), .env = {"KORVANE_TEST_FAILURE=memory"}},
                                      std::chrono::seconds(60));
    EXPECT_EQ(run.status, 3) << command << " " << run.err;
    EXPECT_EQ(run.out, "") << command;
    EXPECT_EQ(run.err.rfind("content helper: resident memory ", 0), 0u) << command << " " << run.err;
    EXPECT_NE(run.err.find(" exceeded 268435456\n"), std::string::npos) << command << " " << run.err;
  }
}

// Without a failing decoder the same commands answer from their child as ever, and a
// usage failure there keeps its status.
TEST_F(Supervised, AnsweredRunsKeepTheirReplyAndStatus) {
  const HelperRun usage = runHelperAt(probePath(), {"extract"}, {.bytes = "{}"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "{\"code\":\"usage\",\"error\":\"extract requires a path\",\"ok\":false}\n");
  const HelperRun extracted = runHelperAt(probePath(), {"extract"}, {.bytes = Json{{"path", dir + "/text.pdf"}}.dump()});
  EXPECT_EQ(extracted.status, 0);
  EXPECT_EQ(Json::parse(extracted.out)["source"], "embedded") << extracted.out;
}

}  // namespace
