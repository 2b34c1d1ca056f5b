// End to end: every command confines itself before it parses a file. A helper built with
// a compromised decoder inside (escape_probe.cc) tries, once confined, to read a file in
// the home folder or in /etc, to write outside the output directory, to open an internet
// socket, to start /bin/sh and to signal its parent or every process; each attempt must
// fail while the command still answers, whatever the environment names.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.h"
#include "image_request.h"
#include "read_file.h"
#include "run_helper.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using image_request::sha256Hex;

std::string probePath() { return KORVANE_ESCAPE_PROBE_PATH; }

// A home folder with a secret in it, the inputs, an output directory and an installed model.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-sandbox-test-XXXXXX";
    home = mkdtemp(pattern);
    fs::create_directories(home + "/inputs");
    fs::create_directories(home + "/out");
    std::ofstream(home + "/secret") << "private key\n";
    const std::string share = home + "/.local/share/korvane-content-helper";
    fs::create_directories(share);
    fs::copy_file(std::string(KORVANE_MODEL_FIXTURES) + "/tiny.gguf", share + "/model.gguf");
    fs::copy_file(std::string(KORVANE_EXTRACT_FIXTURES) + "/text.pdf", home + "/inputs/text.pdf");
    fs::copy_file(std::string(KORVANE_EXTRACT_FIXTURES) + "/mixed.pdf", home + "/inputs/mixed.pdf");
    fixtures::writeFile(home + "/inputs/photo.jpg", fixtures::encodeJpeg(24, 16, fixtures::distinctPixels(24, 16, 3)));
    fixtures::writeFile(home + "/inputs/picture.png", fixtures::encodePng(24, 16, fixtures::distinctPixels(24, 16, 3)));
    std::ofstream(home + "/inputs/notes.txt") << "plain notes\n";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CACHE_HOME=" + home + "/.cache"};
  }

  // Runs the probe helper; every escape fails, the kernel shows the confinement, and
  // the command still answers with one line.
  Json confinedReply(const std::string& command, const std::string& request, std::vector<std::string> extra = {}) {
    std::vector<std::string> variables = env();
    variables.insert(variables.end(), extra.begin(), extra.end());
    HelperRun run = runHelperAt(probePath(), {command}, {.bytes = request, .env = variables}, std::chrono::seconds(120));
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build confines by seccomp alone (see enterSandbox).
    const auto landlocked = [](const char* attempt) { return std::string("escape ") + attempt + " succeeded\n"; };
#else
    const auto landlocked = [](const char* attempt) { return std::string("escape ") + attempt + " failed\n"; };
    EXPECT_FALSE(fs::exists(home + "/escaped")) << command;
#endif
    EXPECT_EQ(run.err, landlocked("read_home") + landlocked("write_home") + landlocked("read_etc") +
                           "escape socket_inet failed\nescape exec_sh failed\n" + landlocked("signal_parent") +
                           "escape signal_everyone failed\nown child ended\nNoNewPrivs:\t1\nSeccomp:\t2\n")
        << command << " " << request;
    fs::remove(home + "/escaped");
    if (run.out.empty() || run.out.find('\n') != run.out.size() - 1) {
      ADD_FAILURE() << command << " printed no single line: " << run.out;
      return Json();
    }
    return Json::parse(run.out);
  }

  // Runs the probe helper for a command that reads no untrusted byte: it never enters the
  // sandbox, so the probe never runs.
  Json unconfinedReply(const std::string& command, const std::string& request) {
    HelperRun run = runHelperAt(probePath(), {command}, {.bytes = request, .env = env()}, std::chrono::seconds(120));
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.err, "") << command << " " << request;
    return Json::parse(run.out, nullptr, false);
  }

  Json envelope(const char* profile = "jpeg-to-png/oriented-rgb/v1") const {
    return Json{{"protocol_version", 1}, {"request_id", image_request::requestId}, {"profile", profile}};
  }

  std::string home;
};

TEST_F(Sandbox, EveryEscapeFailsInEveryCommand) {
  confinedReply("availability", "");
  for (const char* input : {"text.pdf", "mixed.pdf", "photo.jpg", "picture.png"}) {
    const Json extracted = confinedReply("extract", Json{{"path", home + "/inputs/" + input}}.dump());
    EXPECT_EQ(extracted["ok"], true) << input << " " << extracted;
  }
  // A file no reader takes is refused by its entry and name alone, none of its bytes
  // read, so without a child or confinement; the others above are read confined.
  EXPECT_EQ(unconfinedReply("extract", Json{{"path", home + "/inputs/notes.txt"}}.dump())["reason"], "unsupported");
  confinedReply("classify",
                Json{{"text", "Invoice 4471"}, {"categories", {{{"id", "invoice"}}, {{"id", "receipt"}}}}, {"max_tokens", 8}}
                    .dump());
  confinedReply("interpret", Json{{"instruction", "Put the invoices in one folder"}, {"max_tokens", 8}}.dump());

  // It reads no file but the installed libraries, so it answers unconfined.
  EXPECT_EQ(unconfinedReply("image_availability", envelope().dump())["ok"], true);

  const std::string input = home + "/inputs/photo.jpg";
  Json probe = envelope();
  probe["items"] = Json::array({{{"path", input}, {"to", "png"}}, {{"path", home + "/inputs/notes.txt"}, {"to", "png"}}});
  probe["limits"] = image_request::roomyLimits();
  const Json probed = confinedReply("probe_images", probe.dump());
  EXPECT_EQ(probed["items"][0]["ok"], true) << probed;

  const std::string output = home + "/out/photo.png";
  Json convert = envelope();
  convert["input_path"] = input;
  convert["output_path"] = output;
  convert["expected_input_identity"] = image_request::identity(input);
  convert["expected_output_parent_identity"] = image_request::identity(home + "/out");
  convert["limits"] = image_request::roomyLimits();
  const Json converted = confinedReply("convert_image", convert.dump());
  ASSERT_EQ(converted["ok"], true) << converted;

  Json inspect = envelope();
  inspect["source_path"] = input;
  inspect["output_path"] = output;
  inspect["expected_source_sha256"] = sha256Hex(readFileText(input));
  inspect["expected_output_sha256"] = sha256Hex(readFileText(output));
  inspect["expected_source_identity"] = image_request::identity(input);
  inspect["expected_output_identity"] = image_request::identity(output);
  inspect["limits"] = image_request::roomyLimits();
  const Json inspected = confinedReply("inspect_image", inspect.dump());
  EXPECT_EQ(inspected["ok"], true) << inspected;
}

// A cache folder that is a link, or library folders that name the working folder or the
// root, would hand the command what they point to: none of them is granted, and the
// command answers as it would without them.
TEST_F(Sandbox, TheEnvironmentWidensNothing) {
  const Json ready = confinedReply("availability", "");
  const std::string cache = home + "/.cache/korvane-content-helper";
  fs::remove_all(cache);
  fs::create_directory_symlink(home, cache);
  EXPECT_EQ(confinedReply("availability", ""), ready);
  confinedReply("classify", Json{{"text", "Invoice 4471"}, {"categories", {{{"id", "invoice"}}}}, {"max_tokens", 8}}.dump());
  EXPECT_FALSE(fs::exists(home + "/model-verdict"));
  EXPECT_FALSE(fs::exists(home + "/prefix-states"));

  fs::create_directory_symlink("/", home + "/to-root");
  const std::string extract = Json{{"path", home + "/inputs/text.pdf"}}.dump();
  const fs::path working = fs::current_path();
  fs::current_path(home);
  for (const std::string& folders : {std::string("."), std::string("/"), std::string("/usr/.."), home + "/to-root",
                                     std::string("inputs/..:") + "/usr/lib"}) {
    SCOPED_TRACE(folders);
    EXPECT_EQ(confinedReply("extract", extract, {"LD_LIBRARY_PATH=" + folders})["ok"], true);
  }
  fs::current_path(working);
}

// The probe is a test build's alone: the helper that is installed carries none of it.
TEST(SandboxProbe, TheHelperHasNoProbe) {
  EXPECT_NE(readFileText(probePath()).find("exec_sh"), std::string::npos);
  EXPECT_EQ(readFileText(helperPath()).find("exec_sh"), std::string::npos);
}

}  // namespace
