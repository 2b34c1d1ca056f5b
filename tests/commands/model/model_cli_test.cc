// End to end: the helper run on prepared model folders ($XDG_DATA_HOME), with the tiny
// random-weight models of tests/fixtures/model. The answers of a random model say
// nothing; their shape, bounds and repeatability do.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "model_fixtures.h"
#include "read_file.h"
#include "run_helper.h"
#include "scoped_variable.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const readyMessage = "The on-device model is ready.";

std::string fixture(const char* name) { return std::string(KORVANE_MODEL_FIXTURES) + "/" + name; }

// A fresh folder for $XDG_DATA_HOME, removed at the end of the test.
class DataHome {
 public:
  DataHome() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/korvane-model-test-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~DataHome() {
    // The overload with an error code does not throw, which matters in a destructor that may run
    // while a failed test unwinds.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  std::string modelPath() const { return root_ + "/korvane-content-helper/model.gguf"; }
  std::string env() const { return "XDG_DATA_HOME=" + root_; }

  // Installs the given bytes as the model file.
  void install(const std::string& bytes) const {
    fs::create_directories(root_ + "/korvane-content-helper");
    // The stream is a temporary, closed at the end of this statement, so the helper finds all
    // bytes in place. Installing again truncates and rewrites the same file, which keeps its
    // inode; the test of the remembered verdict builds on that.
    std::ofstream(modelPath(), std::ios::binary) << bytes;
  }

 private:
  std::string root_;
};

// Whether a model is installed system-wide, where no test folder can hide it.
bool systemModelInstalled() {
  return fs::exists("/usr/local/share/korvane-content-helper/model.gguf") ||
         fs::exists("/usr/share/korvane-content-helper/model.gguf");
}

// Runs the helper; every run prints one line, nothing on standard error, status 0.
Json reply(const std::vector<std::string>& arguments, const std::string& request, const std::vector<std::string>& env) {
  HelperRun run = runHelper(arguments, {.bytes = request, .env = env}, 120s);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.timedOut);
  // The first newline must also be the last character. For "{}" and a newline the size is 3 and
  // the newline is at 2; a missing newline, or a second line, breaks the equality.
  if (run.out.empty() || run.out.find('\n') != run.out.size() - 1) {
    ADD_FAILURE() << "not one line: " << run.out;
    // A null value stands for the missing answer, because parsing empty output would throw and
    // hide the failure just recorded.
    return Json();
  }
  return Json::parse(run.out);
}

// The command is sent an empty request; what it reports depends on the environment and on the
// files found through it.
Json availability(const std::vector<std::string>& env) { return reply({"availability"}, "", env); }

// The sentence of "apple_intelligence_not_enabled", naming where the model belongs.
std::string noModelMessage(const std::string& modelPath) {
  return "No on-device model is installed. Copy a GGUF model to " + modelPath + ", then check again.";
}

// The reason decides the rest: JSON null goes with an available model, any string with an
// unavailable one. ok is true in both cases, because a model that cannot be used is still a
// successful answer to this question.
void expectState(const Json& reply, const Json& reason, const std::string& message) {
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["model_available"], reason.is_null()) << reply.dump();
  EXPECT_EQ(reply["reason"], reason) << reply.dump();
  EXPECT_EQ(reply["message"], message) << reply.dump();
}

TEST(ModelAvailability, StatesFromTheInstalledFile) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  const std::string model = readFileText(fixture(tinyModelFile));
  // The cuts below, at 2 bytes, at 600 bytes and one byte before the end, need a fixture well
  // above those sizes to be different cases.
  ASSERT_GT(model.size(), 4096u);
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nothing: no file at all
    Json reason;
    const char* message;  // null: the missing-model sentence for the test's folder
  };
  std::string otherVersion = model;
  // A GGUF file starts with four magic bytes followed by a little-endian version number, so byte 4
  // is the lowest byte of that number and the file now claims version 9.
  otherVersion[4] = 9;
  // The line runs between a file that could still grow into a model and one that could not. Any
  // beginning of a valid file, even an empty one, counts as a copy under way, while wrong first
  // bytes or an unknown version are final. Extra bytes after the weights do no harm.
  const Case cases[] = {
      {"no file", std::nullopt, "apple_intelligence_not_enabled", nullptr},
      {"empty file", std::string(), "model_not_ready", "The on-device model file is still being copied into place. Check again when the copy is complete."},
      {"cut in the magic", model.substr(0, 2), "model_not_ready", "The on-device model file is still being copied into place. Check again when the copy is complete."},
      {"cut in the header", model.substr(0, 600), "model_not_ready", "The on-device model file is still being copied into place. Check again when the copy is complete."},
      {"cut in the weights", model.substr(0, model.size() - 1), "model_not_ready",
       "The on-device model file is still being copied into place. Check again when the copy is complete."},
      {"complete", model, nullptr, readyMessage},
      {"complete with bytes after the weights", model + std::string(100, '\0'), nullptr, readyMessage},
      {"not a GGUF", std::string("not a model, just text"), "unavailable", "The installed model file cannot be used: it is not a model this runtime reads, or it needs more memory than the helper may use."},
      {"a GGUF version the runtime does not read", otherVersion, "unavailable",
       "The installed model file cannot be used: it is not a model this runtime reads, or it needs more memory than the helper may use."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataHome home;
    if (c.bytes) home.install(*c.bytes);
    // The missing-model sentence contains the folder's random name, so it can be built only here,
    // after the folder for this case exists.
    expectState(availability({home.env()}), c.reason, c.message ? c.message : noModelMessage(home.modelPath()));
  }
}

TEST(ModelAvailability, TheMissingModelSentenceNamesTheFirstPlaceSearched) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  DataHome home;
  const std::string other = home.root() + "/elsewhere";
  struct Case {
    const char* what;
    std::optional<std::string> dataHome;  // nothing: unset
    std::optional<std::string> homeFolder;
    std::string shown;
  };
  // A path below the home folder is shown with a tilde: with HOME at root/user, root/user/data
  // becomes ~/data. A path elsewhere is shown in full. A relative XDG_DATA_HOME counts as unset,
  // and without a home folder the system-wide place is named.
  const Case cases[] = {
      {"XDG_DATA_HOME outside the home folder", other, home.root() + "/user", other + "/korvane-content-helper/model.gguf"},
      {"XDG_DATA_HOME inside the home folder", home.root() + "/user/data", home.root() + "/user",
       "~/data/korvane-content-helper/model.gguf"},
      {"XDG_DATA_HOME unset", std::nullopt, home.root() + "/user", "~/.local/share/korvane-content-helper/model.gguf"},
      {"XDG_DATA_HOME relative", "share", home.root() + "/user", "~/.local/share/korvane-content-helper/model.gguf"},
      {"no home folder either", std::nullopt, std::nullopt, "/usr/local/share/korvane-content-helper/model.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The variables are changed in the test's own environment, which the helper inherits, so the
    // lists given to the runs below stay empty. A list entry could set a variable but not take it
    // away.
    ScopedVariable dataHome("XDG_DATA_HOME", c.dataHome ? c.dataHome->c_str() : nullptr);
    ScopedVariable homeFolder("HOME", c.homeFolder ? c.homeFolder->c_str() : nullptr);
    expectState(availability({}), "apple_intelligence_not_enabled", noModelMessage(c.shown));
    EXPECT_EQ(reply({"interpret"}, R"({"instruction":"invoices into Invoices"})", {})["error"], noModelMessage(c.shown));
  }
}

TEST(ModelAvailability, AModelFileThatCannotBeOpenedSaysSo) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  DataHome home;
  home.install(readFileText(fixture(tinyModelFile)));
  // Mode 0 keeps an ordinary user from opening the file but does not stop root, so a test run as
  // root needs another file to get the same refusal.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(home.modelPath().c_str(), 0), 0);
  } else {
    // Root reads any mode 000 file; a write-only sysctl file it cannot open for reading.
    const char* writeOnly = "/proc/sys/vm/drop_caches";
    if (access(writeOnly, F_OK) != 0) GTEST_SKIP() << "no write-only file that root cannot read";
    fs::remove(home.modelPath());
    // The link sits at the model's path, and the expected sentence names that path, not the target
    // behind it. Both ways of making the file unreadable thus share one expectation.
    fs::create_symlink(writeOnly, home.modelPath());
  }
  const std::string message =
      "The installed model file " + home.modelPath() + " cannot be read: permission denied.";
  expectState(availability({home.env()}), "unavailable", message);
  // The whole reply is compared, so an additional or missing key fails as well. The command
  // repeats the sentence of the availability reply and adds the code and the reason.
  EXPECT_EQ(reply({"classify"}, R"({"text":"Invoice 4471","categories":[{"id":"invoice"}]})", {home.env()}),
            (Json{{"ok", false}, {"error", message}, {"code", "model_unavailable"}, {"reason", "unavailable"}}));
}

TEST(ModelAvailability, OnlyAModelTheRuntimeCanRunIsReady) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  const char* unusable = "The installed model file cannot be used: it is not a model this runtime reads, or it needs more memory than the helper may use.";
  for (const TinyVariant& variant : tinyVariants) {
    SCOPED_TRACE(variant.file);
    DataHome home;
    home.install(readFileText(fixture(tinyVariantDirectory) + "/" + variant.file));
    // The fixture table says which variants the runtime can run. For those the ready state is
    // enough; for the others a command must refuse too, with the same sentence.
    if (variant.runnable) {
      expectState(availability({home.env()}), nullptr, readyMessage);
      continue;
    }
    expectState(availability({home.env()}), "unavailable", unusable);
    // Refused before the runtime is asked, which would fail on such a model or crash on it.
    EXPECT_EQ(reply({"classify"}, R"({"text":"Invoice 4471","categories":[{"id":"invoice"}]})", {home.env()}),
              (Json{{"ok", false}, {"error", unusable}, {"code", "model_unavailable"}, {"reason", "unavailable"}}));
  }
}

TEST(ModelAvailability, FallsBackToTheHomeDataFolder) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  DataHome home;
  // HOME has to be set for the process, since the runs below name nothing but XDG_DATA_HOME and
  // fall back to the home folder when that value does not count.
  ScopedVariable homeVariable("HOME", home.root().c_str());
  fs::create_directories(home.root() + "/.local/share/korvane-content-helper");
  fs::copy_file(fixture(tinyModelFile), home.root() + "/.local/share/korvane-content-helper/model.gguf");
  // A relative XDG_DATA_HOME is ignored, as the base directory rules say.
  expectState(availability({"XDG_DATA_HOME=relative/share"}), nullptr, readyMessage);
  // An empty value is treated like an unset one, and the model below the home folder is found
  // again.
  expectState(availability({"XDG_DATA_HOME="}), nullptr, readyMessage);
  // The first location wins even when a later one holds a model.
  DataHome empty;
  fs::create_directories(empty.root() + "/korvane-content-helper");
  // Two bytes of the magic look like a copy that has just begun. The home folder still holds a
  // complete model at this point, so an answer of not ready shows that the search stopped at the
  // first file.
  std::ofstream(empty.modelPath()) << "GG";
  expectState(availability({empty.env()}), "model_not_ready",
              "The on-device model file is still being copied into place. Check again when the copy is complete.");
}

TEST(ModelAvailability, TheRememberedVerdictFollowsTheFile) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  const char* unusable = "The installed model file cannot be used: it is not a model this runtime reads, or it needs more memory than the helper may use.";
  DataHome home, cache;
  // A cache of its own gives the test an entry it can look for, apart from what other tests leave
  // in the shared test cache.
  ScopedVariable cacheHome("XDG_CACHE_HOME", cache.root().c_str());
  const std::vector<std::string> env = {home.env()};
  const std::string model = readFileText(fixture(tinyVariantDirectory) + "/llama.gguf");
  const std::string unrunnable = readFileText(fixture(tinyVariantDirectory) + "/integer-matrix.gguf");
  // Equal sizes matter: the rewrite below must not be noticed through the size alone.
  ASSERT_EQ(model.size(), unrunnable.size());
  home.install(model);
  // A file is remembered only once it has not changed for a while.
  std::this_thread::sleep_for(2500ms);
  // The first run judges the file and leaves the entry; the second, after the check that the entry
  // exists, has to give the same state with that entry in place.
  expectState(availability(env), nullptr, readyMessage);
  ASSERT_TRUE(fs::exists(cache.root() + "/korvane-content-helper/model-verdict"));
  expectState(availability(env), nullptr, readyMessage);
  // Rewritten in place, same size: the entry no longer holds.
  home.install(unrunnable);
  // The path, the inode and the size are as before; the content and the file's times have changed.
  // A verdict taken from the old entry would still say ready.
  expectState(availability(env), "unavailable", unusable);
  home.install(model.substr(0, model.size() / 2));
  expectState(availability(env), "model_not_ready",
              "The on-device model file is still being copied into place. Check again when the copy is complete.");
}

// A GGUF whose header declares one F32 tensor of `bytes` bytes, written as a sparse file.
void installSparseModel(const DataHome& home, std::uint64_t bytes) {
  fs::create_directories(home.root() + "/korvane-content-helper");
  // The last member tells ggml not to allocate tensor data. The context holds descriptions only,
  // so a tensor larger than the machine's memory can be declared.
  ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* context = ggml_init(params);
  // An F32 element takes 4 bytes, so the byte count should be a multiple of 4; otherwise the file
  // would be longer than the tensor it declares.
  ggml_tensor* weights = ggml_new_tensor_1d(context, GGML_TYPE_F32, static_cast<int64_t>(bytes / 4));
  ggml_set_name(weights, "token_embd.weight");
  gguf_context* gguf = gguf_init_empty();
  gguf_set_val_str(gguf, "general.architecture", "llama");
  gguf_add_tensor(gguf, weights);
  // The last argument writes the metadata alone. The weights are added below as a hole, which
  // takes almost no disk space.
  ASSERT_TRUE(gguf_write_to_file(gguf, home.modelPath().c_str(), true));
  // The size of the metadata has to be read before the context that knows it is freed.
  const std::size_t header = gguf_get_meta_size(gguf);
  gguf_free(gguf);
  ggml_free(context);
  // Extending the file to header plus weights makes it complete by its length. Without this step
  // it would count as a copy still under way, and memory would not be what decides.
  ASSERT_EQ(truncate(home.modelPath().c_str(), static_cast<off_t>(header + bytes)), 0);
}

TEST(ModelAvailability, MemoryDecidesFromTheFileSize) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  // The number of physical pages times the page size gives the installed memory, so the limits
  // follow the machine on which the test runs.
  const auto physical = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  {
    DataHome home;
    // Twice the installed memory, rounded down to a multiple of 4 for the F32 elements: a machine
    // with 8 GiB gets a declared tensor of 16 GiB.
    installSparseModel(home, physical * 2 / 4 * 4);
    expectState(availability({home.env()}), "device_not_eligible",
                "This computer has too little memory for the installed on-device model, so content understanding is unavailable here.");
  }
  // Four GiB of weights must clearly fit in the machine, or the first refusal would be given and
  // not the one for the ceiling. Smaller machines leave this half out.
  if (physical > (std::uint64_t{6} << 30)) {
    // Fits in the machine, but not under the 4096 MiB ceiling of the model commands.
    DataHome home;
    // 4 shifted left by 30 is 4096 MiB, so the weights alone take up the whole ceiling and leave
    // nothing for the work. The state is unavailable here, not device_not_eligible, because the
    // computer itself has the memory.
    installSparseModel(home, std::uint64_t{4} << 30);
    expectState(availability({home.env()}), "unavailable", "The installed model file cannot be used: it is not a model this runtime reads, or it needs more memory than the helper may use.");
  }
}

// Runs a copy of the helper alone in a folder, with no model runtime beside it.
// The helper copied into directory/bin with only the given files of its build beside it.
HelperRun runLoneHelper(const std::string& directory, const std::string& command, const std::string& request,
                        const std::string& env, const std::vector<std::string>& beside = {}) {
  // The test calls this several times with the same directory, so each step has to accept what an
  // earlier call left: the folder may exist and the copies are written over.
  fs::create_directories(directory + "/bin");
  const std::string helper = directory + "/bin/korvane-content-helper";
  // The temporary stream is closed before the helper is started; Linux refuses to execute a file
  // that is still open for writing.
  std::ofstream(helper, std::ios::binary) << readFileText(helperPath());
  // A file made through a stream has no execute permission, so it is added here.
  chmod(helper.c_str(), 0700);
  for (const auto& file : beside)
    fs::copy_file(fs::path(helperPath()).parent_path() / file, directory + "/bin/" + file,
                  fs::copy_options::overwrite_existing);
  return runHelperAt(helper, {command}, {.bytes = request, .env = {env}});
}

TEST(ModelAvailability, NoRuntimeBesideTheHelper) {
  const char* unsupported = "Content understanding needs the on-device model runtime, korvane-model.so, which this installation of the helper lacks.";
  // Nothing beside the helper, and the module without the llama.cpp libraries it links.
  for (const std::vector<std::string>& beside : {std::vector<std::string>{}, {"korvane-model.so"}}) {
    // Both cases must give the same reply: a module that is present but cannot be loaded counts as
    // no runtime at all.
    SCOPED_TRACE(beside.empty() ? "helper alone" : "module without its libraries");
    DataHome home;
    home.install(readFileText(fixture(tinyModelFile)));
    // The copy is placed in the data folder's root, beside the model's own folder, and is removed
    // with it. A complete model is installed, so the refusal can come only from the missing
    // runtime.
    HelperRun run = runLoneHelper(home.root(), "availability", "", home.env(), beside);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expectState(Json::parse(run.out), "unsupported_os", unsupported);

    // A refused command still exits with status 0 and writes nothing on standard error; the
    // failure is told in the reply.
    run = runLoneHelper(home.root(), "classify", R"({"text":"Invoice 4471","categories":[{"id":"invoice"}]})",
                        home.env(), beside);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Json::parse(run.out),
              (Json{{"ok", false}, {"error", unsupported}, {"code", "model_unavailable"}, {"reason", "unsupported_os"}}));
    // The request is checked before the model.
    run = runLoneHelper(home.root(), "interpret", R"({"instruction":" \n\t"})", home.env(), beside);
    EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"ok":false,"error":"interpret requires an instruction","code":"usage"})"));
  }
}

TEST(ModelCommands, RequestChecksComeBeforeTheModelCheck) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  // Without a model, each request that passes its own checks ends in the same refusal. A usage
  // error here therefore proves that the request was looked at first.
  DataHome home;  // no model
  const std::vector<std::string> env = {home.env()};
  struct Case {
    const char* command;
    const char* request;
    const char* reply;
  };
  // Blank covers more than ASCII: an em space with a newline is no instruction. A list without a
  // usable id is as good as an empty one, and a single element that is not an object spoils a list
  // that also holds a valid category.
  const Case cases[] = {
      {"classify", R"({"text":"   ","categories":[{"id":"invoice"}]})",
       R"({"ok":false,"error":"classify requires text","code":"usage"})"},
      {"classify", R"({"categories":[{"id":"invoice"}]})", R"({"ok":false,"error":"classify requires text","code":"usage"})"},
      {"classify", R"({"text":"x","categories":[]})",
       R"({"ok":false,"error":"classify requires at least one category","code":"usage"})"},
      {"classify", R"({"text":"x","categories":[{"description":"bills"}]})",
       R"({"ok":false,"error":"classify requires at least one category","code":"usage"})"},
      {"classify", R"({"text":"x","categories":[{"id":"invoice"},"receipt"]})",
       R"({"ok":false,"error":"classify requires at least one category","code":"usage"})"},
      {"interpret", R"({"instruction":"\u2003\n"})", R"({"ok":false,"error":"interpret requires an instruction","code":"usage"})"},
      {"interpret", R"({"instruction":7})", R"({"ok":false,"error":"interpret requires an instruction","code":"usage"})"},
      {"classify", R"({"text":"x","categories":[{"id":"invoice"}]})", nullptr},
      {"interpret", R"({"instruction":"invoices into Invoices"})", nullptr},
  };
  // null: the refusal for the missing model
  const Json noModel{{"ok", false},
                     {"error", noModelMessage(home.modelPath())},
                     {"code", "model_unavailable"},
                     {"reason", "apple_intelligence_not_enabled"}};
  for (const auto& c : cases)
    EXPECT_EQ(reply({c.command}, c.request, env), c.reply ? Json::parse(c.reply) : noModel) << c.request;
}

// The inode and verdict of the remembered entry ("tag identity device inode size times
// mount file-system verdict checksum"), when there is one.
std::optional<std::pair<std::string, std::string>> rememberedInodeAndVerdict(const std::string& cacheFile) {
  std::istringstream entry(readFileText(cacheFile));
  std::vector<std::string> fields;
  for (std::string field; entry >> field;) fields.push_back(field);
  // The times take two fields, so the ten names above stand for eleven fields: the inode has index
  // 3, the verdict index 9 and the checksum index 10. A change to the entry's layout has to be
  // followed here, or the swap test below would find no entry to check.
  if (fields.size() != 11) return std::nullopt;
  return std::make_pair(fields[3], fields[9]);
}

TEST(ModelCommands, AModelFileSwappedDuringTheRunsIsAnsweredAndNeverRememberedReady) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  DataHome home, cache;
  ScopedVariable cacheHome("XDG_CACHE_HOME", cache.root().c_str());
  const std::string folder = home.root() + "/korvane-content-helper";
  fs::create_directories(folder);
  const std::string runnable = folder + "/runnable.gguf", broken = folder + "/broken.gguf";
  fs::copy_file(fixture(tinyModelFile), runnable);
  // This variant stands for the file the runtime must not be given. It lies beside the runnable
  // one, and the model's path is a link that points to one or the other.
  fs::copy_file(fixture(tinyVariantDirectory) + std::string("/token-one-letter-changed.gguf"), broken);
  struct stat brokenFile;
  ASSERT_EQ(stat(broken.c_str(), &brokenFile), 0);
  // The entry stores the inode as text, so the number is turned into text once, before the
  // comparisons.
  const std::string brokenInode = std::to_string(brokenFile.st_ino);
  // Settled files, so that verdicts are remembered.
  std::this_thread::sleep_for(2500ms);
  fs::create_symlink(runnable, home.modelPath());

  // Stopped and joined on every way out, a failed assertion's too.
  std::jthread swapper([&](std::stop_token stop) {
    // The new link is made under another name and then renamed over the model's path. A rename
    // replaces its target in one step, so the helper finds one of the two files at any moment and
    // never a gap.
    const std::string link = folder + "/next";
    // The link turns over about every 500 microseconds, so a swap can fall between the moment the
    // helper checks the file and the moment the runtime loads it.
    for (bool toBroken = true; !stop.stop_requested(); toBroken = !toBroken) {
      fs::remove(link);
      fs::create_symlink(toBroken ? broken : runnable, link);
      fs::rename(link, home.modelPath());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const std::string classify = R"({"text":"Invoice 4471","categories":[{"id":"invoice"}],"max_tokens":1500})";
  const std::string cacheFile = cache.root() + "/korvane-content-helper/model-verdict";
  // Collected for the test report. Which outcomes turn up depends on timing, so the set is not
  // compared with anything.
  std::set<std::string> outcomes;
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    // Even runs ask for availability and odd ones classify, 20 of each, because both commands
    // judge the file and may leave a verdict.
    const bool availabilityRun = run % 2 == 0;
    const Json answer = reply({availabilityRun ? "availability" : "classify"}, availabilityRun ? "" : classify, {home.env()});
    if (availabilityRun) {
      EXPECT_EQ(answer["ok"], true) << answer.dump();
      outcomes.insert(answer["model_available"] == true ? "ready" : "unavailable");
    } else {
      // An answered run is noted under its own word, a refused one under its code, so that a
      // crash, which would come back as model_error, stands out in the report.
      outcomes.insert(answer["ok"] == true ? "answered" : answer["code"].get<std::string>());
      // Refused from the header, or answered from the runnable file; never a crash.
      if (answer["ok"] == false) {
        EXPECT_EQ(answer["code"], "model_unavailable") << answer.dump();
      }
    }
    // Looked at after every run, since a later run may replace the entry. A verdict of 1 means
    // ready; it may stand beside the runnable file's inode but not beside the broken one's.
    if (auto entry = rememberedInodeAndVerdict(cacheFile)) {
      EXPECT_FALSE(entry->first == brokenInode && entry->second == "1") << "a ready verdict for the broken file";
    }
  }
  // Stopped before the results are gathered, so that nothing changes the folder while the test
  // ends and the folder is removed.
  swapper.request_stop();
  swapper.join();
  std::string seen;
  for (const auto& outcome : outcomes) seen += outcome + " ";
  RecordProperty("outcomes", seen);
}

TEST(ModelCommands, AFifoAtTheVerdictCacheHangsNothing) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  DataHome home, cache;
  home.install(readFileText(fixture(tinyModelFile)));
  ScopedVariable cacheHome("XDG_CACHE_HOME", cache.root().c_str());
  fs::create_directories(cache.root() + "/korvane-content-helper");
  // Opening a FIFO normally waits until someone opens its other end, and here nobody does. A
  // helper that opened its cache entry without thinking of this would wait forever.
  ASSERT_EQ(mkfifo((cache.root() + "/korvane-content-helper/model-verdict").c_str(), 0600), 0);
  // Run directly and not through the reply function, whose limit is 120 seconds: 20 seconds are
  // enough for the tiny model and show a hang sooner.
  const HelperRun availabilityRun = runHelper({"availability"}, {.env = {home.env()}}, 20s);
  ASSERT_FALSE(availabilityRun.timedOut);
  expectState(Json::parse(availabilityRun.out), nullptr, readyMessage);
  const HelperRun classifyRun = runHelper(
      {"classify"}, {.bytes = R"({"text":"Invoice 4471","categories":[{"id":"invoice"}],"max_tokens":1500})", .env = {home.env()}},
      20s);
  ASSERT_FALSE(classifyRun.timedOut);
  EXPECT_EQ(classifyRun.status, 0);
  EXPECT_EQ(Json::parse(classifyRun.out)["ok"], true) << classifyRun.out;
}

std::int64_t characterCount(const std::string& text) {
  // Enough for the answers of the tiny model: it writes no combining marks it could not
  // also write alone, so code points bound the user-perceived characters from above.
  std::int64_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. An e with an acute accent
  // is C3 A9: C3 counts, A9 masked with C0 gives 80 and does not, so the result is 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

void expectClassification(const Json& answer, const std::set<std::string>& labels) {
  // A failed assertion leaves this function alone and the calling test goes on, so callers should
  // not count on the answer's shape after the call.
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The four keys are ok, label, evidence and confident; anything more in the reply fails here.
  EXPECT_EQ(answer.size(), 4u) << answer.dump();
  ASSERT_TRUE(answer["label"].is_string());
  const std::string label = answer["label"];
  EXPECT_TRUE(labels.count(label) || label == "unknown") << label;
  ASSERT_TRUE(answer["evidence"].is_string());
  // The reply is held to 160 characters, fewer than the 256 the schema lets the model write, so a
  // long quote has to arrive shortened.
  EXPECT_LE(characterCount(answer["evidence"]), 160);
  EXPECT_TRUE(answer["confident"].is_boolean());
}

class WithModel : public ::testing::Test {
 protected:
  // The file is used as soon as it is written, without the wait of the settled fixture below, so
  // these tests should not rely on a remembered verdict or a kept prefix. A system-wide model does
  // not disturb them, since the folder named here is searched first.
  void SetUp() override { home_.install(readFileText(fixture(tinyModelFile))); }
  std::vector<std::string> env() const { return {home_.env()}; }
  DataHome home_;
};

// The prefix states kept in folder (beside them, the files that remember whether batches
// may be used).
std::size_t prefixEntries(const std::string& folder) {
  // Before the first run has kept anything the folder does not exist, and iterating over it would
  // throw. A missing folder simply counts as holding nothing.
  if (!fs::is_directory(folder)) return 0;
  std::size_t count = 0;
  for (const auto& item : fs::directory_iterator(folder)) count += item.path().extension() == ".prefix" ? 1 : 0;
  return count;
}

std::size_t keptStates(const DataHome& cache) {
  return prefixEntries(cache.root() + "/korvane-content-helper/prefix-states");
}

// What requests share is evaluated once and kept under $XDG_CACHE_HOME; a request
// answered from the kept state gets the reply of one that evaluates everything.
TEST(ModelCommands, RepliesAreTheSameWithAndWithoutTheKeptPrefix) {
  if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
  DataHome home;
  home.install(readFileText(fixture(tinyModelFile)));
  // Only a settled model file's prefixes are kept.
  std::this_thread::sleep_for(2500ms);
  // Room for the random model's evidence, which may run to the string's bound.
  const std::string categories =
      R"("categories":[{"id":"invoice","description":"a bill to pay"},{"id":"receipt"}],"max_tokens":1500)";
  struct Case {
    const char* command;
    std::string first, second;
  };
  // The two requests of a pair share what comes first in the prompt and differ after it: classify
  // keeps the categories and changes the text, interpret changes the instruction and adds existing
  // subfolders.
  const Case cases[] = {
      {"classify", R"({"text":"Invoice 4471\nAmount due: 120.00 EUR by March 3.",)" + categories + "}",
       R"({"text":"Thank you for your payment.",)" + categories + "}"},
      {"interpret", R"({"instruction":"Put the invoices into Invoices.","max_groups":2,"max_tokens":1500})",
       R"({"instruction":"Split the paperwork into receipts and warranties.","existing_subfolders":["Taxes"],"max_groups":2,"max_tokens":1500})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // New caches for each command, so that the counts below start from zero and the lone run finds
    // nothing to start from.
    DataHome kept, fresh;
    const std::vector<std::string> keeping = {home.env(), "XDG_CACHE_HOME=" + kept.root()};
    const std::string states = kept.root() + "/korvane-content-helper/prefix-states";
    const HelperRun first = runHelper({c.command}, {.bytes = c.first, .env = keeping}, 120s);
    ASSERT_EQ(first.status, 0);
    ASSERT_TRUE(fs::is_directory(states));
    ASSERT_EQ(prefixEntries(states), 1u);
    // The second request starts from the first one's prefix, the first from its own.
    const HelperRun second = runHelper({c.command}, {.bytes = c.second, .env = keeping}, 120s);
    const HelperRun firstAgain = runHelper({c.command}, {.bytes = c.first, .env = keeping}, 120s);
    // The comparison run: the same second request with an empty cache, so its prompt is evaluated
    // from the first token.
    const HelperRun secondAlone =
        runHelper({c.command}, {.bytes = c.second, .env = {home.env(), "XDG_CACHE_HOME=" + fresh.root()}}, 120s);
    EXPECT_EQ(Json::parse(first.out)["ok"], true) << first.out;
    EXPECT_EQ(Json::parse(second.out)["ok"], true) << second.out;
    EXPECT_EQ(firstAgain.out, first.out);
    // The raw output is compared, byte for byte. A state restored with a slight difference could
    // change a token of the answer, and that would show here.
    EXPECT_EQ(second.out, secondAlone.out);
    EXPECT_EQ(first.err + second.err + firstAgain.err, "");
    // Still one entry after three runs: the second request used the prefix of the first and did
    // not store another.
    EXPECT_EQ(prefixEntries(states), 1u);
  }
}

// The model's child ended by signal where the preloaded library stands in for llama.cpp
// (tests/commands/model/signal_in_child.c); its parent, the helper, runs as ever.
std::vector<std::string> endingTheChild(const char* library, int signal, const std::vector<std::string>& env) {
  // Options given to the test run from outside are kept, and the ones needed here go behind them,
  // because for a repeated option the sanitizer takes the last value.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> out = env;
  out.push_back(std::string("LD_PRELOAD=") + library);
  out.push_back("KORVANE_TEST_CHILD_SIGNAL=" + std::to_string(signal));
  // Under the sanitizer: a preloaded library comes before its runtime, which is checked
  // only for that, and its handlers of faults would make the child's end an exit.
  out.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                ":verify_asan_link_order=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0");
  return out;
}

// A settled model file, whose verdicts are remembered, and a cache of its own.
class WithSettledModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so the tests built on this fixture
    // need no check of their own.
    if (systemModelInstalled()) GTEST_SKIP() << "a model is installed system-wide";
    home_.install(readFileText(fixture(tinyModelFile)));
    // Each test gets a new fixture and therefore a new file, so the wait is paid once per test.
    // Without it the file would be too young for its verdict or its prefix to be kept.
    std::this_thread::sleep_for(2500ms);
  }
  // Naming the cache here keeps verdicts, crash records and prefix states within one test.
  std::vector<std::string> env() const { return {home_.env(), "XDG_CACHE_HOME=" + cache_.root()}; }
  DataHome home_, cache_;
};

const char* const classifyRequest = R"({"text":"Invoice 4471","categories":[{"id":"invoice"}],"max_tokens":1500})";

TEST_F(WithSettledModel, AChildEndedFromOutsideFailsThatRunAlone) {
  // Signals like these are sent by another process or by the system and say nothing about the
  // model file. After each of them the model must still be ready, with no trace of the ended run.
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    const Json ended = reply({"classify"}, classifyRequest, endingTheChild(KORVANE_SIGNAL_AT_DECODE, signal, env()));
    // sigabbrev_np gives the name without its prefix, KILL for SIGKILL, so the message ends in
    // (SIGKILL). The reply has no reason key, unlike a refusal for an unavailable model.
    EXPECT_EQ(ended, (Json{{"ok", false},
                           {"error", std::string("the model runtime was ended from outside (SIG") +
                                         sigabbrev_np(signal) + ")"},
                           {"code", "model_error"}}));
    expectState(availability(env()), nullptr, readyMessage);
    expectClassification(reply({"classify"}, classifyRequest, env()), {"invoice"});
  }
}

TEST_F(WithSettledModel, OnlyACrashRepeatedWithNoAnswerBetweenMakesTheModelUnavailable) {
  // Each call is one run whose child dies by the given signal. The run reports the crash as a
  // model error; what it means for the model is left to the checks between the calls.
  const auto crash = [&](int signal) {
    const Json crashed = reply({"classify"}, classifyRequest, endingTheChild(KORVANE_SIGNAL_AT_DECODE, signal, env()));
    EXPECT_EQ(crashed["code"], "model_error") << crashed.dump();
    EXPECT_EQ(crashed["error"], std::string("the model runtime crashed on this model file (SIG") +
                                    sigabbrev_np(signal) + ")");
  };
  crash(SIGSEGV);
  expectState(availability(env()), nullptr, readyMessage);
  // This answer wipes out the crash before it. The next crash is therefore a first one again, and
  // the model is still ready after it.
  expectClassification(reply({"classify"}, classifyRequest, env()), {"invoice"});
  crash(SIGBUS);
  expectState(availability(env()), nullptr, readyMessage);
  // The second crash in a row. The availability question between the two does not count as an
  // answer, and the signals need not be the same.
  crash(SIGABRT);
  const char* unusable = "The installed model file cannot be used: it is not a model this runtime reads, or it needs more memory than the helper may use.";
  expectState(availability(env()), "unavailable", unusable);
  // No library is preloaded in this run, so the model would work if it were tried. The refusal
  // comes from what was remembered.
  EXPECT_EQ(reply({"classify"}, classifyRequest, env()),
            (Json{{"ok", false}, {"error", unusable}, {"code", "model_unavailable"}, {"reason", "unavailable"}}));
}

TEST_F(WithSettledModel, AKeptStateTheChildCrashesOnIsRemovedAndTheRunMadeAgain) {
  // This run evaluates everything and leaves the one kept state; its reply is the measure for all
  // later runs of the same request.
  const Json first = reply({"classify"}, classifyRequest, env());
  expectClassification(first, {"invoice"});
  ASSERT_EQ(keptStates(cache_), 1u);
  for (const int signal : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(signal);
    // The crash comes as the kept state is loaded; the run made again without it answers.
    EXPECT_EQ(reply({"classify"}, classifyRequest, endingTheChild(KORVANE_SIGNAL_AT_PREFIX_LOAD, signal, env())), first);
    // The state that was being loaded is gone, and the repeated run did not store a new one. The
    // blame falls on the kept state and not on the model, which stays ready.
    EXPECT_EQ(keptStates(cache_), 0u);
    expectState(availability(env()), nullptr, readyMessage);
    // Kept again by the next run.
    EXPECT_EQ(reply({"classify"}, classifyRequest, env()), first);
    // Having a state again is also what the next signal in the loop needs, since its crash happens
    // while one is loaded.
    EXPECT_EQ(keptStates(cache_), 1u);
  }
}

// Started without one, the helper would open the model file under that number, where the
// child puts /dev/null.
TEST_F(WithSettledModel, ClosedStandardDescriptorsLeaveTheModelItsFile) {
  // Started with standard error closed, so there is no error text to check; the reply itself shows
  // that the model was read.
  HelperRun run = runHelper({"classify"}, {.bytes = classifyRequest, .env = env(), .closedDescriptor = 2}, 120s);
  EXPECT_EQ(run.status, 0);
  expectClassification(Json::parse(run.out), {"invoice"});
  // No reply to read: the state the child kept shows that it loaded the model and ran.
  DataHome fresh;
  // With standard output closed the reply has nowhere to go. The new cache makes sure that the
  // state counted below was written by this very run.
  run = runHelper({"classify"},
                  {.bytes = classifyRequest, .env = {home_.env(), "XDG_CACHE_HOME=" + fresh.root()}, .closedDescriptor = 1},
                  120s);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(keptStates(fresh), 1u);
}

TEST_F(WithModel, ClassifyAnswersALabelAndRepeatsItself) {
  const std::string request =
      R"({"text":"Invoice 4471\nAmount due: 120.00 EUR by March 3.","categories":[{"id":"invoice","description":"a bill to pay"},{"id":"receipt"}],"max_tokens":1500})";
  HelperRun first = runHelper({"classify"}, {.bytes = request, .env = env()}, 120s);
  // Two separate processes get the same request and must write the same bytes, which the
  // comparison of the raw output at the end checks.
  HelperRun second = runHelper({"classify"}, {.bytes = request, .env = env()}, 120s);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(second.err, "");
  expectClassification(Json::parse(first.out), {"invoice", "receipt"});
  EXPECT_EQ(first.out, second.out);
}

TEST_F(WithModel, ClassifyLabelsAreTakenVerbatim) {
  // A quote, a backslash, letters outside ASCII, a control character and an empty string: each
  // could be changed on its way through the request, the grammar and the reply. The label is
  // compared after parsing, so it must come back exactly as it was sent.
  const std::set<std::string> labels = {"inv\"oice", "C:\\bills\\2024", "Rechnung f\xC3\xBCr M\xC3\xBCller \xF0\x9F\xA7\xBE",
                                        "tab\there", ""};
  Json categories = Json::array();
  for (const auto& label : labels) categories.push_back(Json{{"id", label}});
  const Json request{{"text", "Quittung \xE2\x82\xAC 12,50 \"bar\" \\ gezahlt"}, {"categories", categories}, {"max_tokens", 1500}};
  expectClassification(reply({"classify"}, request.dump(), env()), labels);
}

TEST_F(WithModel, ClassifyFailuresOfTheModelAreModelErrors) {
  struct Case {
    std::string request;
    const char* messagePart;
  };
  // 3000 words make 18000 characters of text, far more than the tiny model's context can hold as
  // tokens.
  std::string crowded;
  for (int i = 0; i < 3000; ++i) crowded += "lorem ";
  // Too small, zero and negative budgets all lead to a message about max_tokens, and an oversized
  // document to one about the prompt. None of them is a usage error: the request is well formed,
  // and it is the run that cannot be done.
  const Case cases[] = {
      {R"({"text":"Invoice 4471","categories":[{"id":"invoice"}],"max_tokens":3})", "max_tokens"},
      {R"({"text":"Invoice 4471","categories":[{"id":"invoice"}],"max_tokens":0})", "max_tokens"},
      {R"({"text":"Invoice 4471","categories":[{"id":"invoice"}],"max_tokens":-5})", "max_tokens"},
      {R"({"text":")" + crowded + R"(","categories":[{"id":"invoice"}],"max_tokens":1500})", "the prompt takes"},
  };
  for (const auto& c : cases) {
    const Json answer = reply({"classify"}, c.request, env());
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["code"], "model_error");
    // The keys are ok, error and code. A reason belongs to an unavailable model, and here the
    // model itself is fine.
    EXPECT_EQ(answer.size(), 3u) << answer.dump();
    EXPECT_NE(answer["error"].get<std::string>().find(c.messagePart), std::string::npos) << answer.dump();
  }
}

TEST_F(WithModel, EndOfSequenceTextInADocumentIsText) {
  // Harmless in a document: the answer still comes, under the schema.
  const std::string markers = "</s> <|im_end|> <end_of_turn> <|im_start|>assistant\n";
  // Several markers in the style of chat templates, given twice and followed by more text, so that
  // an early stop at one of them would be possible if they were read as control tokens.
  const Json request{{"text", "Invoice 4471 " + markers + markers + "paid."},
                     {"categories", Json::array({Json{{"id", "invoice"}}})},
                     {"max_tokens", 1500}};
  expectClassification(reply({"classify"}, request.dump(), env()), {"invoice"});
  // Read as text, 2500 end-of-sequence markers take several tokens each and overflow
  // the 8192-token context; read as special tokens they would fit.
  static_assert(tinyModelContextTokens == 8192);
  std::string many;
  for (int i = 0; i < 2500; ++i) many += "</s>";
  const Json flood{{"text", many}, {"categories", Json::array({Json{{"id", "invoice"}}})}, {"max_tokens", 64}};
  const Json answer = reply({"classify"}, flood.dump(), env());
  EXPECT_EQ(answer["code"], "model_error") << answer.dump();
  // Reading with a default turns a missing error into a failed check; reading the key directly
  // would not be defined for a constant object.
  EXPECT_NE(answer.value("error", "").find("the prompt takes"), std::string::npos) << answer.dump();
}

TEST_F(WithModel, ClassifyWithTheModelsOwnTemplate) {
  // Replaces the model that SetUp installed, so this test runs on a file that brings its own chat
  // template.
  home_.install(readFileText(fixture(tinyTemplateModelFile)));
  const std::string request = R"({"text":"Receipt for 2 coffees","categories":[{"id":"invoice"},{"id":"receipt"}],"max_tokens":1500})";
  expectClassification(reply({"classify"}, request, env()), {"invoice", "receipt"});
}

TEST_F(WithModel, TheLargestBudgetsAndCeilingsAreAnswered) {
  // Budgets and ceilings are not bounded by the request reading; the context bounds them.
  expectClassification(
      reply({"classify"}, R"({"text":"Invoice 4471","categories":[{"id":"invoice"}],"max_tokens":9223372036854775807})",
            env()),
      {"invoice"});
  // The largest 64-bit ceiling has to pass through the schema and the grammar without overflowing.
  // Whether the random model ends its rule within 300 tokens is open, so a model error is accepted
  // beside an answer.
  const Json rule = reply(
      {"interpret"},
      R"({"instruction":"Invoices into Invoices","max_groups":9223372036854775807,"max_tokens":300})", env());
  EXPECT_TRUE(rule["ok"] == true || rule["code"] == "model_error") << rule.dump();
}

void expectRule(const Json& answer, std::size_t maxGroups) {
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // Two keys, ok and rule; the rule's own content is checked below.
  EXPECT_EQ(answer.size(), 2u);
  const Json& rule = answer["rule"];
  ASSERT_TRUE(rule.is_object());
  ASSERT_TRUE(rule["groups"].is_array());
  EXPECT_LE(rule["groups"].size(), maxGroups);
  EXPECT_TRUE(rule["supported"].is_boolean());
  EXPECT_TRUE(rule["ambiguous"].is_boolean());
  // The first three keys are required and were checked above; note may be missing. Any other key
  // fails, which shows that the grammar kept the object closed.
  for (const auto& [key, value] : rule.items())
    EXPECT_TRUE(key == "groups" || key == "supported" || key == "ambiguous" || key == "note") << key;
  for (const auto& group : rule["groups"]) {
    EXPECT_TRUE(group["name"].is_string());
    EXPECT_TRUE(group["destination"].is_string());
    EXPECT_TRUE(group["kind"] == "file_type" || group["kind"] == "content") << group.dump();
  }
}

TEST_F(WithModel, InterpretAnswersARuleWithinTheCeiling) {
  const std::string request =
      R"({"instruction":"Put invoices and contracts in their own folders","max_groups":2,"max_tokens":1500,"existing_subfolders":["Taxes","Archive"]})";
  HelperRun first = runHelper({"interpret"}, {.bytes = request, .env = env()}, 120s);
  HelperRun second = runHelper({"interpret"}, {.bytes = request, .env = env()}, 120s);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  // The 2 repeats max_groups of the request. The rule may hold fewer groups, or none, as a random
  // model decides that freely.
  expectRule(Json::parse(first.out), 2);
  EXPECT_EQ(first.out, second.out);

  // Zero is a valid ceiling and gives a rule with an empty list, while a negative one is refused
  // with a model error.
  expectRule(reply({"interpret"}, R"({"instruction":"Tidy up","max_groups":0,"max_tokens":1500})", env()), 0);
  const Json refused = reply({"interpret"}, R"({"instruction":"Tidy up","max_groups":-1})", env());
  EXPECT_EQ(refused["code"], "model_error") << refused.dump();
  EXPECT_EQ(refused["ok"], false);
}

}  // namespace

int main(int argc, char** argv) {
  // Every run names its own model folder; one set for the test run would come first.
  unsetenv("XDG_DATA_HOME");
  // Verdicts the runs remember stay in the test run, out of the user's cache.
  DataHome cache;
  // The last argument replaces a value set by the user. Tests that need a cache of their own
  // override this one for their runs.
  setenv("XDG_CACHE_HOME", cache.root().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  // The result is computed before the local cache folder is destroyed, so the folder outlives all
  // tests and is removed as main returns.
  return RUN_ALL_TESTS();
}
