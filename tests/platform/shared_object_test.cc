// Shared objects judged from their files: the built modules and the system's libraries
// as the loader finds them, and copies that are cut short, for another machine, moved
// away from the libraries they need, with tables the loader would follow out of the
// file, or that need such a library.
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
#include <optional>
#include <string>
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

// A library's bytes with what the loader reads in them found, to damage one thing.
struct Elf {
  std::vector<char> bytes;

  template <typename T>
  T at(std::size_t offset) const {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
  template <typename T>
  void put(std::size_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
  std::vector<Elf64_Phdr> segments(std::uint32_t type) const {
    const auto header = at<Elf64_Ehdr>(0);
    std::vector<Elf64_Phdr> found;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
      const auto segment = at<Elf64_Phdr>(header.e_phoff + i * sizeof(Elf64_Phdr));
      if (segment.p_type == type) found.push_back(segment);
    }
    return found;
  }
  // Where the last segment the loader maps ends in the file.
  std::size_t endOfLoadedSegments() const {
    std::size_t end = 0;
    for (const auto& load : segments(PT_LOAD)) end = std::max<std::size_t>(end, load.p_offset + load.p_filesz);
    return end;
  }
  std::size_t offsetOf(std::uint64_t address) const {
    for (const auto& load : segments(PT_LOAD)) {
      if (address >= load.p_vaddr && address < load.p_vaddr + load.p_filesz) return load.p_offset + (address - load.p_vaddr);
    }
    ADD_FAILURE() << "address " << address << " is not in the file";
    return 0;
  }
  // The offsets of the dynamic entries with `tag`.
  std::vector<std::size_t> entries(std::int64_t tag) const {
    const Elf64_Phdr dynamic = segments(PT_DYNAMIC).at(0);
    std::vector<std::size_t> found;
    for (std::size_t at = dynamic.p_offset; at + sizeof(Elf64_Dyn) <= dynamic.p_offset + dynamic.p_filesz; at += sizeof(Elf64_Dyn)) {
      if (this->at<Elf64_Dyn>(at).d_tag == tag) found.push_back(at);
    }
    return found;
  }
  std::uint64_t value(std::int64_t tag) const { return at<Elf64_Dyn>(entries(tag).at(0)).d_un.d_val; }
  void set(std::int64_t tag, std::uint64_t value) { put(entries(tag).at(0) + offsetof(Elf64_Dyn, d_un), value); }
  // The GNU hash table: its header's four words, then the bloom filter, buckets and chains.
  std::size_t hashTable() const { return offsetOf(value(DT_GNU_HASH)); }
  std::uint32_t hashWord(std::size_t index) const { return at<std::uint32_t>(hashTable() + index * 4); }
  std::size_t bloomFilter() const { return hashTable() + 16; }
  std::size_t buckets() const { return bloomFilter() + std::size_t(hashWord(2)) * 8; }
};

Elf readElf(const fs::path& path) { return {readFile<std::vector<char>>(path)}; }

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
       variant([](std::vector<char>& b) { b.resize(Elf{b}.endOfLoadedSegments() - 1); })},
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

// Whatever a dynamic section or hash table points to, the check turns the file away
// before the loader follows it out of the file (SIGSEGV, SIGBUS) or round a chain.
TEST_F(SharedObject, RefusesTablesTheLoaderWouldFollowOutOfTheFile) {
  const Elf module = readElf(built / "korvane-color.so");
  const std::uint64_t far = std::uint64_t{1} << 40;
  const std::size_t dynamic = module.segments(PT_DYNAMIC).at(0).p_offset;
  const auto damaged = [&](auto change) {
    Elf copy = module;
    change(copy);
    return copy.bytes;
  };
  const struct {
    const char* what;
    std::vector<char> bytes;
  } cases[] = {
      {"cut at its first loaded segment's end",
       damaged([](Elf& e) { e.bytes.resize(e.segments(PT_LOAD).at(0).p_filesz); })},
      {"cut in its dynamic section", damaged([&](Elf& e) { e.bytes.resize(dynamic + 40); })},
      // Half of what is loaded: a build with debug sections has them in the file's second half.
      {"cut at half its loaded bytes", damaged([](Elf& e) { e.bytes.resize(e.endOfLoadedSegments() / 2); })},
      {"dynamic section outside the loaded segments",
       damaged([](Elf& e) {
         const Elf64_Ehdr header = e.at<Elf64_Ehdr>(0);
         for (std::size_t i = 0; i < header.e_phnum; ++i) {
           const std::size_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
           if (e.at<Elf64_Phdr>(at).p_type == PT_DYNAMIC) e.put(at + offsetof(Elf64_Phdr, p_vaddr), std::uint64_t{1} << 40);
         }
       })},
      {"no terminating entry",
       damaged([](Elf& e) {
         for (std::size_t at : e.entries(DT_NULL)) e.put<std::int64_t>(at, DT_DEBUG);
       })},
      {"string table past the end", damaged([&](Elf& e) { e.set(DT_STRTAB, far); })},
      {"string table longer than its segment", damaged([](Elf& e) { e.set(DT_STRSZ, e.bytes.size()); })},
      {"symbol table past the end", damaged([&](Elf& e) { e.set(DT_SYMTAB, far); })},
      {"hash table past the end", damaged([&](Elf& e) { e.set(DT_GNU_HASH, far); })},
      {"relocations past the end", damaged([](Elf& e) { e.set(DT_RELASZ, e.bytes.size()); })},
      {"constructors past the end", damaged([&](Elf& e) { e.set(DT_INIT_ARRAY, far); })},
      {"symbol versions past the end", damaged([&](Elf& e) { e.set(DT_VERSYM, far); })},
      {"a needed name past the string table", damaged([](Elf& e) { e.set(DT_NEEDED, e.value(DT_STRSZ) + 1); })},
      {"no hash buckets", damaged([](Elf& e) { e.put<std::uint32_t>(e.hashTable(), 0); })},
      {"a bloom filter of three words", damaged([](Elf& e) { e.put<std::uint32_t>(e.hashTable() + 8, 3); })},
      {"a bucket past the symbol table",
       damaged([](Elf& e) { e.put<std::uint32_t>(e.buckets(), 0x00ffffff); })},
      {"a bucket before the hashed symbols",
       damaged([](Elf& e) { e.put<std::uint32_t>(e.buckets(), e.hashWord(1) - 1); })},
      {"a symbol named past the string table",
       damaged([](Elf& e) {
         const std::size_t symbol = e.offsetOf(e.value(DT_SYMTAB)) + std::size_t(e.hashWord(1)) * sizeof(Elf64_Sym);
         e.put<std::uint32_t>(symbol + offsetof(Elf64_Sym, st_name), std::uint32_t(e.value(DT_STRSZ) + 1));
       })},
  };
  ASSERT_GT(module.hashWord(1), 1u) << "the symbols the module imports come before the hashed ones";
  writeBytes(dir / "intact.so", module.bytes);
  ASSERT_TRUE(SharedObjectFile::open((dir / "intact.so").string()));
  for (const auto& c : cases) {
    const fs::path path = dir / "module.so";
    writeBytes(path, c.bytes);
    EXPECT_FALSE(SharedObjectFile::open(path.string())) << c.what;
  }
}

// dlsym asks the bloom filter first: a name it lacks is not looked up in the chains.
TEST_F(SharedObject, ExportsOnlyWhatTheBloomFilterLetsThrough) {
  Elf module = readElf(built / "korvane-color.so");
  for (std::size_t word = 0; word < module.hashWord(2); ++word) module.put<std::uint64_t>(module.bloomFilter() + word * 8, 0);
  const fs::path path = dir / "korvane-color.so";
  writeBytes(path, module.bytes);
  const auto filtered = SharedObjectFile::open(path.string());
  ASSERT_TRUE(filtered);
  EXPECT_FALSE(filtered->exports("korvane_module_entry"));
  EXPECT_FALSE(filtered->loadable({"korvane_module_entry"}));
  // The loader agrees.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_EQ(dlsym(handle, "korvane_module_entry"), nullptr);
  dlclose(handle);
}

// A library anywhere in the tree, found as the loader finds it, that is cut or damaged
// makes the module unloadable; one already in the process is the one the loader takes.
TEST_F(SharedObject, ChecksEveryLibraryTheLoaderWouldLoad) {
  // The model runtime beside its module, through RUNPATH $ORIGIN.
  std::vector<std::string> runtime;
  const auto builtModel = SharedObjectFile::open((built / "korvane-model.so").string());
  ASSERT_TRUE(builtModel);
  for (const auto& name : builtModel->needed()) {
    if (fs::exists(built / name)) runtime.push_back(name);
  }
  ASSERT_GE(runtime.size(), 2u);
  for (const auto& file : runtime) fs::copy_file(built / file, dir / file);
  fs::copy_file(built / "korvane-model.so", dir / "korvane-model.so");
  const std::string model = (dir / "korvane-model.so").string();
  ASSERT_TRUE(SharedObjectFile::open(model));
  EXPECT_TRUE(SharedObjectFile::open(model)->loadable({"korvane_module_entry"}));
  for (const auto& file : runtime) {
    SCOPED_TRACE(file);
    fs::resize_file(dir / file, fs::file_size(built / file) / 2);
    EXPECT_FALSE(SharedObjectFile::open(model)->loadable({"korvane_module_entry"}));
    fs::copy_file(built / file, dir / file, fs::copy_options::overwrite_existing);
  }

  // libheif's libraries through LD_LIBRARY_PATH, as the HEIC module finds it: the decoder
  // it needs itself, one only its encoders need, and libc, which this process has loaded.
  const auto heif = SharedObjectFile::open((built / "korvane-heif.so").string());
  ASSERT_TRUE(heif);
  const auto libheif = SharedObjectFile::open(heif->locate("libheif.so.1").value());
  ASSERT_TRUE(libheif);
  const auto needs = [](const SharedObjectFile& object, const std::string& name) {
    return std::find(object.needed().begin(), object.needed().end(), name) != object.needed().end();
  };
  std::optional<std::string> indirect;
  for (const std::string& name : libheif->needed()) {
    const auto path = libheif->locate(name);
    const auto library = path ? SharedObjectFile::open(*path) : std::nullopt;
    if (!library) continue;
    for (const std::string& deeper : library->needed()) {
      if (!indirect && !needs(*libheif, deeper) && !dlopen(deeper.c_str(), RTLD_NOW | RTLD_NOLOAD)) indirect = deeper;
    }
  }
  ASSERT_TRUE(indirect);
  const fs::path cut = dir / "cut";
  fs::create_directories(cut);
  const ScopedVariable libraryPath("LD_LIBRARY_PATH", cut.c_str());
  const char* symbol = "heif_context_read_from_reader";
  const struct {
    std::string library;
    bool loadable;
  } cases[] = {{"libde265.so.0", false}, {*indirect, false}, {"libc.so.6", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    std::optional<std::string> original = libheif->locate(c.library);
    for (const std::string& name : libheif->needed()) {
      if (original) break;
      if (const auto path = libheif->locate(name)) original = SharedObjectFile::open(*path)->locate(c.library);
    }
    ASSERT_TRUE(original);
    fs::copy_file(*original, cut / c.library);
    fs::resize_file(cut / c.library, fs::file_size(cut / c.library) / 2);
    EXPECT_EQ(libheif->loadable({symbol}), c.loadable);
    // Whole, but with a table out of the file.
    Elf library = readElf(*original);
    library.set(DT_STRTAB, std::uint64_t{1} << 40);
    writeBytes(cut / c.library, library.bytes);
    EXPECT_EQ(libheif->loadable({symbol}), c.loadable);
    fs::remove(cut / c.library);
    EXPECT_TRUE(libheif->loadable({symbol}));
  }
}

}  // namespace
