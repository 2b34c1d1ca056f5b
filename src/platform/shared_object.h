// What the dynamic loader would make of a shared object, read from its file without
// loading it. Loading runs the object's libraries' start-up (a C++ runtime, codecs'
// tables), which costs more than a whole availability answer; reading a few pages of
// each file does not, and finds what an incomplete or mixed installation lacks: a
// missing file, one for another machine, a library the loader would not find, an
// entry point that is not there.
#pragma once
#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace platform {

// What the loader checks of a candidate file before it takes it: the header of a shared
// object for this machine.
bool isNativeSharedObject(const std::string& path);

class SharedObjectFile {
 public:
  // Nothing unless `path` is a readable ELF shared object for this machine, whole (every
  // segment the loader maps lies in the file), whose dynamic section reads.
  static std::optional<SharedObjectFile> open(const std::string& path);

  SharedObjectFile(SharedObjectFile&&) = default;
  SharedObjectFile& operator=(SharedObjectFile&&) = default;

  const std::string& path() const { return path_; }
  // The libraries it names as needed, in order.
  const std::vector<std::string>& needed() const { return needed_; }
  // Whether its dynamic symbol table defines `symbol`.
  bool exports(std::string_view symbol) const;
  // The file the loader would open for a library this object needs: one of that name
  // already in this process, else searched where and as the loader searches (this
  // object's RPATH or RUNPATH, LD_LIBRARY_PATH, the loader's cache, the system library
  // directories). Nothing when none of them has it.
  std::optional<std::string> locate(std::string_view soname) const;
  // Whether the loader would load it: every library it needs located, and every one of
  // `symbols` defined.
  bool loadable(std::initializer_list<std::string_view> symbols) const;

 private:
  SharedObjectFile(std::string path, base::UniqueFd file, std::uint64_t size)
      : path_(std::move(path)), file_(std::move(file)), size_(size) {}
  bool readDynamicSection(const Elf64_Ehdr& header);
  // `length` bytes at `offset`, all inside the file.
  bool read(std::uint64_t offset, void* out, std::size_t length) const;
  template <typename T>
  std::optional<T> readAt(std::uint64_t offset) const {
    T value;
    if (!read(offset, &value, sizeof value)) return std::nullopt;
    return value;
  }

  // Read in pieces: mapping the file and giving the mapping back cost more than the rest.
  std::string path_;
  base::UniqueFd file_;
  std::uint64_t size_;
  std::vector<char> prefix_;   // the file's first bytes
  std::vector<char> strings_;  // the dynamic string table
  std::vector<std::string> needed_;
  std::vector<std::string> rpath_;  // search directories, $ORIGIN resolved
  std::vector<std::string> runpath_;
  std::uint64_t symbolTable_ = 0;  // file offsets, 0 when absent
  std::uint64_t gnuHash_ = 0;
};

}  // namespace platform
