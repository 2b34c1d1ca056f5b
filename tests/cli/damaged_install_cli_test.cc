// An installation with a library cut short, found where the loader finds it (through
// LD_LIBRARY_PATH, or beside the module through its RUNPATH): every command answers
// exactly as it does when the module that needs the library is absent, in one line,
// with status 0 and nothing on standard error, instead of dying in the loader.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.h"
#include "image_request.h"
#include "run_helper.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path built = fs::path(helperPath()).parent_path();

// The file the loader picks for a system library, by loading it here.
fs::path systemLibrary(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  link_map* map = nullptr;
  if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
  return map->l_name;
}

class DamagedInstall : public ::testing::Test {
 protected:
  // The helper and everything the build put beside it, copied.
  static void SetUpTestSuite() {
    work = fs::temp_directory_path() / ("korvane-damaged-install-" + std::to_string(getpid()));
    fs::create_directories(work / "bin");
    fs::create_directories(work / "cut");
    fs::create_directories(work / "data");
    fs::create_directories(work / "out");
    fs::copy_file(helperPath(), helper());
    for (const auto& entry : fs::directory_iterator(built)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".so") != std::string::npos && (name.starts_with("korvane-") || name.starts_with("lib")))
        fs::copy_file(entry.path(), work / "bin" / name);
    }
    fixtures::writeFile((work / "in.jpg").string(), fixtures::encodeJpeg(16, 8, fixtures::distinctPixels(16, 8, 3)));
    ASSERT_EQ(std::system((std::string(KORVANE_HEIC_GENERATOR) + " '" + (work / "heic").string() + "' >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(work); }

  static fs::path helper() { return work / "bin" / "korvane-content-helper"; }

  // One line, status 0, nothing on standard error.
  static Json reply(const std::string& command, const std::string& request) {
    const HelperRun run = runHelperAt(helper(), {command},
                                      {.bytes = request,
                                       .env = {"LD_LIBRARY_PATH=" + (work / "cut").string(),
                                               "XDG_DATA_HOME=" + (work / "data").string()}});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.err, "") << command;
    EXPECT_TRUE(!run.out.empty() && run.out.find('\n') == run.out.size() - 1) << command << ": " << run.out;
    return run.status == 0 ? Json::parse(run.out) : Json();
  }

  // What image_availability and convert_image answer for this profile and input.
  static std::vector<Json> image(const char* profile, const fs::path& input, const char* extension) {
    const fs::path output = work / "out" / (std::string("converted.") + extension);
    std::vector<Json> replies = {
        reply("image_availability",
              Json{{"protocol_version", 1}, {"request_id", image_request::requestId}, {"profile", profile}}.dump()),
        reply("convert_image",
              Json{{"protocol_version", 1}, {"request_id", image_request::requestId}, {"profile", profile},
                   {"input_path", input.string()}, {"output_path", output.string()},
                   {"expected_input_identity", image_request::identity(input.string())},
                   {"expected_output_parent_identity", image_request::identity(output.parent_path().string())},
                   {"limits", image_request::roomyLimits()}}
                  .dump())};
    fs::remove(output);
    // A new file's inode is whatever the file system hands out next: not an answer to compare.
    if (replies.back().is_object()) replies.back().erase("created_identity");
    return replies;
  }
  static std::vector<Json> pngConversion() { return image("jpeg-to-png/oriented-rgb/v1", work / "in.jpg", "png"); }
  static std::vector<Json> heicConversion() {
    return image("heic-to-jpeg/oriented-opaque-quality90/v1", work / "heic" / "plain.heic", "jpg");
  }
  static std::vector<Json> model() {
    return {reply("availability", ""), reply("classify", R"({"text":"Invoice 4471","categories":[{"id":"invoice"}]})")};
  }

  static fs::path work;
};
fs::path DamagedInstall::work;

TEST_F(DamagedInstall, AnswersAsWithoutTheModuleThatNeedsTheLibrary) {
  struct Case {
    std::string library;  // cut into LD_LIBRARY_PATH, or beside the modules when built there
    const char* module;   // the module whose absence gives the same answers
    std::function<std::vector<Json>()> commands;
    bool converts;  // the facility has a fallback
  };
  std::string runtime;  // a model runtime library beside the module
  for (const auto& entry : fs::directory_iterator(built))
    if (entry.path().filename().string().starts_with("libllama")) runtime = entry.path().filename().string();
  ASSERT_FALSE(runtime.empty());
  const Case cases[] = {
      {"liblcms2.so.2", "korvane-color.so", pngConversion, false},
      {"libheif.so.1", "korvane-heif.so", heicConversion, false},
      {"libde265.so.0", "korvane-heif.so", heicConversion, false},
      // The PNG encoder deflates with zlib instead, to the same answer.
      {"libisal.so.2", "korvane-deflate.so", pngConversion, true},
      {runtime, "korvane-model.so", model, false},
      {"libggml-base.so", "korvane-model.so", model, false},
      // ggml opens every CPU variant to score it: the baseline and one it would not choose.
      {"libggml-cpu-x64.so", "korvane-model.so", model, false},
      {"libggml-cpu-sapphirerapids.so", "korvane-model.so", model, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    const bool beside = fs::exists(built / c.library);
    const fs::path cut = beside ? work / "bin" / c.library : work / "cut" / c.library;
    const fs::path original = beside ? built / c.library : systemLibrary(c.library);
    ASSERT_FALSE(original.empty());
    const std::vector<Json> intact = c.commands();
    fs::copy_file(original, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(original) / 2);
    const std::vector<Json> damaged = c.commands();
    fs::rename(work / "bin" / c.module, work / c.module);
    const std::vector<Json> absent = c.commands();
    fs::rename(work / c.module, work / "bin" / c.module);
    if (beside) fs::copy_file(original, cut, fs::copy_options::overwrite_existing);
    else fs::remove(cut);

    EXPECT_EQ(damaged, absent);
    EXPECT_EQ(damaged.back()["ok"], c.converts) << damaged.back().dump();
    if (!c.converts) {
      EXPECT_NE(intact, absent) << "the commands did not need the module";
    }
  }
}

}  // namespace
