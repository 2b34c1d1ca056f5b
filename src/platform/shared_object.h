// What the dynamic loader would make of a shared object, read from its file without
// loading it. Loading runs the object's libraries' start-up (a C++ runtime, codecs'
// tables), which costs more than a whole availability answer; reading a few pages of
// each file does not, and finds what an incomplete or mixed installation lacks: a
// missing file, one for another machine, a library the loader would not find, an
// entry point that is not there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class SharedObjectFile {
 public:
  // Nothing unless `path` is a readable ELF shared object for this machine, whole (every
  // segment the loader maps lies in the file), whose dynamic section reads.
  static std::optional<SharedObjectFile> open(const std::string& path);

  SharedObjectFile(SharedObjectFile&& other) noexcept;
  SharedObjectFile& operator=(SharedObjectFile&&) = delete;
  SharedObjectFile(const SharedObjectFile&) = delete;
  ~SharedObjectFile();

  const std::string& path() const { return path_; }
  // The libraries it names as needed, in order.
  const std::vector<std::string>& needed() const { return needed_; }
  // Whether its dynamic symbol table defines `symbol`.
  bool exports(std::string_view symbol) const;
  // The file the loader would open for a library this object needs, searched where and
  // as the loader searches: this object's RPATH or RUNPATH, LD_LIBRARY_PATH, the loader's
  // cache, the system library directories. Nothing when none of them has it.
  std::optional<std::string> locate(std::string_view soname) const;
  // Whether the loader would load it: every library it needs located, and every one of
  // `symbols` defined.
  bool loadable(std::initializer_list<std::string_view> symbols) const;

 private:
  SharedObjectFile(std::string path, const std::uint8_t* bytes, std::size_t size)
      : path_(std::move(path)), bytes_(bytes), size_(size) {}
  bool readDynamicSection();

  std::string path_;
  const std::uint8_t* bytes_;  // the file, mapped read-only
  std::size_t size_;
  std::vector<std::string> needed_;
  std::vector<std::string> rpath_;  // search directories, $ORIGIN resolved
  std::vector<std::string> runpath_;
  std::uint64_t symbolTable_ = 0;  // file offsets, 0 when absent
  std::uint64_t stringTable_ = 0;
  std::uint64_t stringTableSize_ = 0;
  std::uint64_t gnuHash_ = 0;
};

}  // namespace platform
