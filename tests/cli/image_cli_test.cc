// End to end: "image_availability" and "probe_images" on files made at test time.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.h"
#include "run_helper.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Must have UUID form: a request_id of another kind is refused, and the reply then carries an
// empty one, so no reply could be matched against it.
const char* requestId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// These three fields are the complete image_availability request; one more, such as x, is refused
// as unknown. The probe tests add items and limits to it.
Json envelope() {
  return Json{{"protocol_version", 1}, {"request_id", requestId}, {"profile", "jpeg-to-png/oriented-rgb/v1"}};
}

// Only the pixel budget varies. The default of 100000000 is far above the 200 pixels of the
// largest fixture, so no verdict turns on it unless a test passes its own.
Json limits(int maxPixels = 100000000) {
  return Json{{"max_input_bytes", 8 << 20}, {"max_output_bytes", 8 << 20}, {"max_pixels", maxPixels}, {"max_memory_mb", 2048}};
}

// Runs the command and checks what every run must hold: status 0, one line, empty stderr.
Json reply(const std::string& command, const Json& request) {
  HelperRun run = runHelper({command}, {.bytes = request.dump()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.out.empty());
  // The first newline must also be the last character, which allows exactly one line. On empty
  // output find gives npos and size() - 1 wraps to the same value, so this check alone would pass;
  // the emptiness check above covers that.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  // The expectations above don't stop the run, so empty or broken output still gets here; parse
  // then throws and the test fails.
  return Json::parse(run.out);
}

// Json keeps object keys sorted, so the expected lists must be alphabetical, whatever order the
// helper printed them in.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class ProbeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the path, which works because TearDown removes the folder after each.
    dir = fs::temp_directory_path() / ("korvane-probe-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name, const fixtures::Bytes& bytes) {
    std::string path = (dir / name).string();
    fixtures::writeFile(path, bytes);
    return path;
  }
  fs::path dir;
};

TEST_F(ProbeFiles, VerdictsPerItemInRequestOrder) {
  fixtures::Bytes jpeg = fixtures::encodeJpeg(20, 10, fixtures::distinctPixels(20, 10, 3));
  std::string good = file("good.jpg", jpeg);
  // Two zero bytes ahead of the 0xDB marker must not change the verdict: the same 200 pixels are
  // expected as for the untouched file.
  std::string stray = file("stray.jpg", fixtures::withBytesBeforeMarker(jpeg, 0xDB, {0x00, 0x00}));
  // PNG bytes under a .jpg name: the verdict has to follow the content, not the extension.
  std::string png = file("really.jpg", fixtures::encodePng(4, 4, fixtures::distinctPixels(4, 4, 3)));
  // It exists and can be opened, so it fails on its format, unlike the missing path, which fails
  // on opening.
  std::string empty = file("empty.jpg", {});
  std::string fifo = (dir / "fifo.jpg").string();
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the probe.
  // Without the assertion a failed mkfifo would leave just another missing file, with the same
  // expected answer.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string subdir = (dir / "folder.jpg").string();
  fs::create_directory(subdir);
  // The expected verdict leaves out the path; the comparison loop adds it, since each item echoes
  // its own.
  struct Case {
    std::string path;
    Json expected;
  } cases[] = {
      {good, {{"ok", true}, {"pixels", 200}, {"frames", 1}}},
      {stray, {{"ok", true}, {"pixels", 200}, {"frames", 1}}},
      {png, {{"ok", false}, {"code", "unsupported_input"}, {"message", "unexpected image format"}}},
      {empty, {{"ok", false}, {"code", "unsupported_input"}, {"message", "unexpected image format"}}},
      {(dir / "missing.jpg").string(), {{"ok", false}, {"code", "conversion_failed"}, {"message", "ImageIO cannot open the image"}}},
      {fifo, {{"ok", false}, {"code", "conversion_failed"}, {"message", "ImageIO cannot open the image"}}},
      {subdir, {{"ok", false}, {"code", "conversion_failed"}, {"message", "ImageIO cannot open the image"}}},
  };
  Json items = Json::array();
  for (const auto& c : cases) items.push_back({{"path", c.path}, {"to", "png"}});
  Json request = envelope();
  request["items"] = items;
  request["limits"] = limits();
  Json answer = reply("probe_images", request);
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"helper", "items", "ok", "profile", "protocol_version", "request_id"}));
  EXPECT_EQ(answer["helper"]["helper_version"], "7d3d1af5ff18ff0a");
  EXPECT_TRUE(answer["helper"]["os_build"].is_string());
  ASSERT_EQ(answer["items"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Json expected = cases[i].expected;
    expected["path"] = cases[i].path;
    // Whole objects are compared, so a surplus field fails as surely as a wrong one.
    EXPECT_EQ(answer["items"][i], expected) << i;
  }

  // The same good file over a tiny pixel budget: the limit message.
  request["items"] = Json::array({{{"path", good}, {"to", "png"}}});
  // The file has 20 * 10 = 200 pixels, so 199 is the largest budget that must still refuse it.
  request["limits"] = limits(199);
  // The message counts in megapixels with one decimal, so 200 and 199 both show as 0.0. The
  // request itself stays ok; only the item carries the refusal.
  EXPECT_EQ(reply("probe_images", request)["items"][0],
            (Json{{"path", good}, {"ok", false}, {"code", "limit_pixels"},
                  {"message", "Too large to convert: 0.0 MP; the limit is 0.0 MP."}}));
}

TEST_F(ProbeFiles, ManyItemsComeBackInOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    // Widths run from 1 to 40 at height 3, which gives every file its own pixel count, and a
    // verdict attached to the wrong path shows up.
    const int width = 1 + i;
    paths.push_back(file("img" + std::to_string(i) + ".jpg",
                         fixtures::encodeJpeg(width, 3, fixtures::distinctPixels(width, 3, 1), {.components = 1})));
  }
  Json request = envelope();
  request["items"] = Json::array();
  // 125 rounds over 40 files make 5000 items; a repeated path must get a verdict at each
  // occurrence, not once.
  for (int repeat = 0; repeat < 125; ++repeat)
    for (const auto& path : paths) request["items"].push_back({{"path", path}, {"to", "png"}});
  request["limits"] = limits();
  Json answer = reply("probe_images", request);
  ASSERT_EQ(answer["items"].size(), 5000u);
  for (std::size_t i = 0; i < 5000; ++i) {
    // Item 41, for example, is file 41 % 40 = 1, of width 2, so 6 pixels. ASSERT stops at the
    // first mismatch instead of reporting thousands.
    ASSERT_EQ(answer["items"][i]["path"], paths[i % 40]);
    ASSERT_EQ(answer["items"][i]["pixels"], 3 * (1 + static_cast<int>(i % 40))) << i;
  }
}

TEST(ImageRequests, FailureRepliesEchoTheEnvelope) {
  // The replies also pin down defaults: a missing profile is answered with the standard one though
  // the request is refused for it, an unknown profile is echoed, and an absent or non-UUID
  // request_id becomes empty. The version must be the number 1, not the string.
  struct Case {
    Json request;
    std::string command;
    Json expected;
  } cases[] = {
      {{{"protocol_version", 1}, {"request_id", 7}}, "image_availability",
       {{"request_id", ""}, {"profile", "jpeg-to-png/oriented-rgb/v1"}, {"code", "invalid_request"},
        {"message", "request_id must be a UUID"}}},
      {{{"protocol_version", 1}, {"request_id", requestId}}, "probe_images",
       {{"request_id", requestId}, {"profile", "jpeg-to-png/oriented-rgb/v1"}, {"code", "invalid_request"},
        {"message", "unsupported image profile"}}},
      {{{"protocol_version", "1"}, {"profile", "custom"}}, "probe_images",
       {{"request_id", ""}, {"profile", "custom"}, {"code", "invalid_request"}, {"message", "protocol_version must be 1"}}},
      {[] { Json r = envelope(); r["x"] = 1; return r; }(), "image_availability",
       {{"request_id", requestId}, {"profile", "jpeg-to-png/oriented-rgb/v1"}, {"code", "invalid_request"},
        {"message", "request fields differ; unknown=x missing="}}},
      {[] { Json r = envelope(); r["items"] = Json::array({{{"path", "/a.jpg"}, {"to", "png"}}});
            // The byte limits take all of 1536 MiB; the ceiling itself stays far above any RSS.
            r["limits"] = {{"max_input_bytes", 536870912}, {"max_output_bytes", 1073741824}, {"max_pixels", 1}, {"max_memory_mb", 1536}};
            // 512 MiB of input plus 1024 MiB of output equals the 1536 MiB ceiling, leaving
            // nothing for even one pixel. The whole request is refused, rather than its item.
            return r; }(), "probe_images",
       {{"request_id", requestId}, {"profile", "jpeg-to-png/oriented-rgb/v1"}, {"code", "limit_memory"}, {"message", "memory"}}},
  };
  // Both fields added here are the same in every failure, even when the request sent its version
  // as a string. Since whole replies are compared, a failure must not carry a helper field.
  for (const auto& c : cases) {
    Json expected = c.expected;
    expected["ok"] = false;
    expected["protocol_version"] = 1;
    EXPECT_EQ(reply(c.command, c.request), expected) << c.request;
  }
}

TEST(ImageRequests, AvailabilityReplyShape) {
  Json answer = reply("image_availability", envelope());
  // Which branch runs depends on the codecs installed on the machine, so either answer passes as
  // long as its shape is right.
  if (answer["ok"] == true) {
    EXPECT_EQ(keysOf(answer),
              (std::vector<std::string>{"capabilities", "helper", "ok", "profile", "protocol_version", "request_id"}));
    EXPECT_EQ(answer["capabilities"], (Json{{"convert", true}, {"inspect", true}}));
  } else {
    // Only the opening is fixed, because the rest of the message depends on the machine.
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with(
        "ImageIO JPEG/HEIC decoders or PNG/JPEG encoders are unavailable: "));
    EXPECT_EQ(answer["code"], "conversion_failed");
  }
}

}  // namespace
