// What the dynamic loader would make of a shared object, read from its file without
// loading it. Loading runs the object's libraries' start-up (a C++ runtime, codecs'
// tables), which costs more than a whole availability answer; reading a few pages of
// each file does not, and finds what an incomplete, mixed or damaged installation
// lacks: a missing file, one for another machine or cut short, tables the loader would
// follow out of the file, a library the loader would not find, an entry point that is
// not there. The loader checks none of these itself: it crashes on them.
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

class SharedObjectFile {
 public:
  // Far more files than a real module's tree holds (the OCR module's is the largest).
  static constexpr std::size_t maxLibraries = 256;

  // Nothing unless `path` is a readable ELF shared object for this machine, whole (every
  // segment the loader maps lies in the file), whose dynamic section reads: every table
  // and name it points to lies in what is mapped from the file, and its hash table's
  // buckets and chains stay within its symbol table.
  static std::optional<SharedObjectFile> open(const std::string& path);

  SharedObjectFile(SharedObjectFile&&) = default;
  SharedObjectFile& operator=(SharedObjectFile&&) = default;

  const std::string& path() const { return path_; }
  // The libraries it names as needed, in order.
  const std::vector<std::string>& needed() const { return needed_; }
  // Whether dlsym would find `symbol` defined in it: through the GNU hash table, whose
  // bloom filter may turn away a name the table holds.
  bool exports(std::string_view symbol) const;
  // The file the loader would open for a library this object needs: one of that name
  // already in this process, else searched where and as the loader searches (this
  // object's RPATH or RUNPATH, LD_LIBRARY_PATH, the loader's cache, the system library
  // directories). Nothing when none of them has it.
  std::optional<std::string> locate(std::string_view soname) const;
  // Whether the loader would load it: every one of `symbols` defined, and every library
  // it needs, and theirs in turn, located as the loader would locate it and opening as
  // above (one already in this process is taken as it is, as the loader takes it).
  // False for a tree of more than `maxLibraries` files. `checked`, when given, holds the
  // names and files earlier calls found whole, so objects that share libraries (the
  // CPU variants of one runtime) read each library once; after a false answer it vouches
  // for nothing.
  bool loadable(std::initializer_list<std::string_view> symbols, std::vector<std::string>* checked = nullptr) const;

 private:
  SharedObjectFile(std::string path, base::UniqueFd file, std::uint64_t size)
      : path_(std::move(path)), file_(std::move(file)), size_(size) {}
  struct GnuHashHeader {
    std::uint32_t buckets, firstSymbol, bloomWords, bloomShift;
  };
  bool readDynamicSection(const Elf64_Ehdr& header);
  // The file offset of `length` bytes at `address`, when a loaded segment maps them all from the file.
  std::optional<std::uint64_t> mapped(std::uint64_t address, std::uint64_t length) const;
  // The hash table at `address` checked, the symbol count taken from it.
  bool readGnuHash(std::uint64_t address);
  bool readHash(std::uint64_t address);
  // Whether the symbol table at `address` lies in the file and names only strings in its table.
  bool symbolsRead(std::uint64_t address) const;
  // Calls visit(index, record) for `count` records of type T at `offset`, until it returns false.
  template <typename T, typename Visit>
  bool readEach(std::uint64_t offset, std::uint64_t count, Visit visit) const;
  static std::optional<std::string> search(std::string_view soname, const std::vector<std::string>& rpath,
                                           const std::vector<std::string>& runpath);
  // `length` bytes at `offset`, all inside the file.
  bool read(std::uint64_t offset, void* out, std::size_t length) const;
  // The name at `offset` of the dynamic string table; nothing when it does not end there.
  std::optional<std::string> name(std::uint64_t offset) const;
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
  // The dynamic string table, read a name at a time: a C++ library's holds hundreds of
  // kilobytes of mangled names, of which a check needs a few.
  std::uint64_t strings_ = 0;  // file offset
  std::uint64_t stringsSize_ = 0;
  std::vector<std::string> needed_;
  std::vector<std::string> rpath_;  // search directories, $ORIGIN resolved
  std::vector<std::string> runpath_;
  std::vector<Elf64_Phdr> loads_;  // the segments the loader maps
  std::uint64_t symbolTable_ = 0;  // file offsets, 0 when absent
  std::uint64_t gnuHash_ = 0;
  GnuHashHeader gnuHeader_{};
  std::uint64_t symbolCount_ = 0;
};

}  // namespace platform
