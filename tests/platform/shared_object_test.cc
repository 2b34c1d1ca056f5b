// Shared objects judged from their files: the built modules and the system's libraries
// as the loader finds them, and copies that are cut short, for another machine, or
// moved away from the libraries they need.
#include "platform/shared_object.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "read_file.h"
#include "run_helper.h"
#include "scoped_variable.h"

namespace {

namespace fs = std::filesystem;
using platform::SharedObjectFile;

const fs::path built = fs::path(helperPath()).parent_path();

void writeBytes(const fs::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Where the last segment the loader maps from `elf` ends in the file.
std::size_t endOfLoadedSegments(const std::vector<char>& elf) {
  Elf64_Ehdr header;
  std::memcpy(&header, elf.data(), sizeof header);
  std::size_t end = 0;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, elf.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == PT_LOAD) end = std::max<std::size_t>(end, segment.p_offset + segment.p_filesz);
  }
  return end;
}

// The file the running process loaded for libc: what the loader itself chose.
fs::path loadedLibc() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
  return fs::canonical(info.dli_fname);
}

class SharedObject : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-shared-object-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(SharedObject, ReadsTheBuiltModules) {
  const auto heif = SharedObjectFile::open((built / "korvane-heif.so").string());
  ASSERT_TRUE(heif);
  EXPECT_TRUE(heif->exports("korvane_module_entry"));
  EXPECT_FALSE(heif->exports("korvane_module_entr"));
  EXPECT_FALSE(heif->exports("heif_init")) << "a function it imports is not one it defines";
  EXPECT_TRUE(heif->loadable({"korvane_module_entry"}));
  const std::vector<std::string>& needed = heif->needed();
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libde265.so.0"), needed.end());

  // The HEVC decoder, where the loader finds it for the module, with its entry point.
  const auto decoderPath = heif->locate("libde265.so.0");
  ASSERT_TRUE(decoderPath);
  const auto decoder = SharedObjectFile::open(*decoderPath);
  ASSERT_TRUE(decoder);
  EXPECT_TRUE(decoder->loadable({"de265_new_decoder"}));
  EXPECT_FALSE(decoder->loadable({"de265_new_decoder", "de265_no_such_function"}));
}

TEST_F(SharedObject, FindsLibrariesWhereTheLoaderDoes) {
  const auto heif = SharedObjectFile::open((built / "korvane-heif.so").string());
  ASSERT_TRUE(heif);
  // Already in this process: the libc it runs on.
  const auto libc = heif->locate("libc.so.6");
  ASSERT_TRUE(libc);
  EXPECT_EQ(fs::canonical(*libc), loadedLibc());
  // From the loader's cache: the HEVC decoder, which no part of this test loads.
  const auto decoder = heif->locate("libde265.so.0");
  ASSERT_TRUE(decoder);
  EXPECT_EQ(fs::path(*decoder).parent_path().filename(), "x86_64-linux-gnu");
  EXPECT_FALSE(heif->locate("libkorvane-nothing.so.7"));

  // Through RUNPATH $ORIGIN: the model module's runtime beside it, and nowhere else.
  const auto model = SharedObjectFile::open((built / "korvane-model.so").string());
  ASSERT_TRUE(model);
  const auto beside = std::find_if(model->needed().begin(), model->needed().end(),
                                   [](const std::string& name) { return fs::exists(built / name); });
  ASSERT_NE(beside, model->needed().end());
  const std::string runtime = *beside;
  ASSERT_TRUE(model->locate(runtime));
  EXPECT_EQ(fs::path(*model->locate(runtime)).parent_path(), built);
  EXPECT_TRUE(model->loadable({}));
  fs::copy_file(built / "korvane-model.so", dir / "korvane-model.so");
  const auto moved = SharedObjectFile::open((dir / "korvane-model.so").string());
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->locate(runtime));
  EXPECT_FALSE(moved->loadable({})) << "its runtime is not beside it";

  // LD_LIBRARY_PATH comes before the cache; a file there for another machine is passed
  // over. A library already loaded is taken as it is, wherever the path points.
  const std::vector<char> decoderBytes = readFile<std::vector<char>>(*decoder);
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  std::vector<char> otherMachine = decoderBytes;
  otherMachine[EI_CLASS] = ELFCLASS32;
  writeBytes(dir / "first" / "libde265.so.0", otherMachine);
  writeBytes(dir / "second" / "libde265.so.0", decoderBytes);
  writeBytes(dir / "second" / "libc.so.6", readFile<std::vector<char>>(loadedLibc()));
  const ScopedVariable libraryPath("LD_LIBRARY_PATH", ((dir / "first").string() + ":" + (dir / "second").string()).c_str());
  EXPECT_EQ(heif->locate("libde265.so.0"), (dir / "second" / "libde265.so.0").string());
  EXPECT_EQ(fs::canonical(*heif->locate("libc.so.6")), loadedLibc());
}

// Whatever a file holds, reading it never fails worse than "not a shared object".
TEST_F(SharedObject, RefusesFilesThatAreNoSharedObjectForThisMachine) {
  const std::vector<char> module = readFile<std::vector<char>>(built / "korvane-heif.so");
  ASSERT_GT(module.size(), 4096u);
  const auto variant = [&](auto change) {
    std::vector<char> bytes = module;
    change(bytes);
    return bytes;
  };
  const struct {
    const char* what;
    std::vector<char> bytes;
  } cases[] = {
      {"text", {'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'}},
      {"empty", {}},
      {"the ELF header alone", variant([](std::vector<char>& b) { b.resize(sizeof(Elf64_Ehdr)); })},
      // The loader would map the missing bytes and die of SIGBUS on touching them.
      {"one byte short of its last segment",
       variant([](std::vector<char>& b) { b.resize(endOfLoadedSegments(b) - 1); })},
      {"32-bit", variant([](std::vector<char>& b) { b[EI_CLASS] = ELFCLASS32; })},
      {"big-endian", variant([](std::vector<char>& b) { b[EI_DATA] = ELFDATA2MSB; })},
      {"another machine", variant([](std::vector<char>& b) { b[offsetof(Elf64_Ehdr, e_machine)] ^= 0x40; })},
      {"relocatable", variant([](std::vector<char>& b) { b[offsetof(Elf64_Ehdr, e_type)] = ET_REL; })},
      {"program headers past the end",
       variant([](std::vector<char>& b) { b[offsetof(Elf64_Ehdr, e_phoff) + 3] = 0x7f; })},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / "module.so";
    writeBytes(path, c.bytes);
    EXPECT_FALSE(SharedObjectFile::open(path.string())) << c.what;
  }
  EXPECT_FALSE(SharedObjectFile::open((dir / "absent.so").string()));
  EXPECT_FALSE(SharedObjectFile::open(dir.string())) << "a directory";
}

}  // namespace
