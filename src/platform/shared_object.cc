#include "platform/shared_object.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/unique_fd.h"

namespace platform {

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t nativeMachine = EM_X86_64;
constexpr std::int32_t cacheFlags = 0x0303;  // the loader cache's "libc6, x86-64"
constexpr const char* multiarchDirectories[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"};
#elif defined(__aarch64__)
constexpr std::uint16_t nativeMachine = EM_AARCH64;
constexpr std::int32_t cacheFlags = 0x0a03;  // the loader cache's "libc6, AArch64"
constexpr const char* multiarchDirectories[] = {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu"};
#else
#error "no loader conventions known for this machine"
#endif

// The first page of a library holds its ELF and program headers: read at once, they
// spare a system call each. (More costs more in fresh heap pages than it saves.)
constexpr std::size_t prefixBytes = 4096;

// The NUL-terminated text at `offset` of `table`.
std::optional<std::string_view> textAt(std::string_view table, std::uint64_t offset) {
  if (offset >= table.size()) return std::nullopt;
  const char* start = table.data() + offset;
  const void* nul = std::memchr(start, 0, table.size() - offset);
  if (!nul) return std::nullopt;
  return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(nul) - start));
}

std::vector<std::string> splitPath(std::string_view list, std::string_view separators) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(separators);
    if (end != 0) parts.emplace_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return parts;
}

// The loader's cache (/etc/ld.so.cache in its current format), mapped once for the
// rest of the process as the loader maps it, searched for one name.
std::optional<std::string> fromLoaderCache(std::string_view soname) {
  static const std::string_view cache = []() -> std::string_view {
    const base::UniqueFd file(::open("/etc/ld.so.cache", O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!file.valid() || fstat(file.get(), &status) != 0 || status.st_size <= 0) return {};
    void* bytes = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (bytes == MAP_FAILED) return {};
    return {static_cast<const char*>(bytes), static_cast<std::size_t>(status.st_size)};
  }();
  constexpr std::size_t headerSize = 48, entrySize = 24;
  if (cache.size() < headerSize || std::memcmp(cache.data(), "glibc-ld.so.cache1.1", 20) != 0) return std::nullopt;
  const auto field = [&](std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, cache.data() + offset, sizeof value);
    return value;
  };
  const std::uint64_t count = std::min<std::uint64_t>(field(20), (cache.size() - headerSize) / entrySize);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t entry = headerSize + i * entrySize;
    if (static_cast<std::int32_t>(field(entry)) != cacheFlags || textAt(cache, field(entry + 4)) != soname) continue;
    if (const auto path = textAt(cache, field(entry + 8))) return std::string(*path);
  }
  return std::nullopt;
}

bool isFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool nativeSharedObjectHeader(const Elf64_Ehdr& header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_type == ET_DYN && header.e_machine == nativeMachine;
}

// The path of a library of this process whose file has that name (dlopen with
// RTLD_NOLOAD would search the disk for it first).
std::optional<std::string> loadedLibrary(std::string_view soname) {
  struct Search {
    std::string_view soname;
    std::optional<std::string> path;
  } search{soname, std::nullopt};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* search = static_cast<Search*>(data);
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        const std::size_t slash = name.rfind('/');
        if (slash == std::string_view::npos || name.substr(slash + 1) != search->soname) return 0;
        search->path = std::string(name);
        return 1;
      },
      &search);
  return search.path;
}

// glibc's hash of a symbol name for DT_GNU_HASH.
std::uint32_t gnuHash(std::string_view name) {
  std::uint32_t hash = 5381;
  for (const char c : name) hash = hash * 33 + static_cast<unsigned char>(c);
  return hash;
}

}  // namespace

bool isNativeSharedObject(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Elf64_Ehdr header;
  return file.valid() && ::pread(file.get(), &header, sizeof header, 0) == sizeof header &&
         nativeSharedObjectHeader(header);
}

std::optional<SharedObjectFile> SharedObjectFile::open(const std::string& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  SharedObjectFile object(path, std::move(file), static_cast<std::uint64_t>(status.st_size));
  object.prefix_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(object.size_, prefixBytes)));
  if (::pread(object.file_.get(), object.prefix_.data(), object.prefix_.size(), 0) !=
      static_cast<ssize_t>(object.prefix_.size())) {
    return std::nullopt;
  }
  const auto header = object.readAt<Elf64_Ehdr>(0);
  if (!header || !nativeSharedObjectHeader(*header) || !object.readDynamicSection(*header)) return std::nullopt;
  return object;
}

bool SharedObjectFile::read(std::uint64_t offset, void* out, std::size_t length) const {
  if (offset > size_ || length > size_ - offset) return false;
  if (offset + length <= prefix_.size()) {
    std::memcpy(out, prefix_.data() + offset, length);
    return true;
  }
  return ::pread(file_.get(), out, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

bool SharedObjectFile::readDynamicSection(const Elf64_Ehdr& header) {
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0) return false;
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  const std::size_t segmentBytes = segments.size() * sizeof(Elf64_Phdr);
  if (!read(header.e_phoff, segments.data(), segmentBytes)) return false;
  std::vector<Elf64_Phdr> loads;
  std::optional<Elf64_Phdr> dynamic;
  for (const Elf64_Phdr& segment : segments) {
    // The loader maps segments without checking them against the file: one cut short
    // would end the process with SIGBUS when touched.
    if (segment.p_type == PT_LOAD && (segment.p_offset > size_ || segment.p_filesz > size_ - segment.p_offset)) {
      return false;
    }
    if (segment.p_type == PT_LOAD) loads.push_back(segment);
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
  }
  if (!dynamic) return false;
  // Dynamic entries give addresses; the file offset is where a loaded segment maps them from.
  const auto fileOffset = [&](std::uint64_t address) -> std::uint64_t {
    for (const Elf64_Phdr& load : loads) {
      if (address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz) return load.p_offset + (address - load.p_vaddr);
    }
    return 0;
  };
  std::vector<std::uint64_t> neededNames, rpathNames, runpathNames;
  std::uint64_t stringAddress = 0;
  // Real dynamic sections hold a few dozen entries.
  if (dynamic->p_filesz > (64u << 10)) return false;
  std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
  if (!read(dynamic->p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) return false;
  std::uint64_t stringTableSize = 0;
  for (const Elf64_Dyn& entry : entries) {
    if (entry.d_tag == DT_NULL) break;
    switch (entry.d_tag) {
      case DT_NEEDED: neededNames.push_back(entry.d_un.d_val); break;
      case DT_RPATH: rpathNames.push_back(entry.d_un.d_val); break;
      case DT_RUNPATH: runpathNames.push_back(entry.d_un.d_val); break;
      case DT_STRTAB: stringAddress = entry.d_un.d_ptr; break;
      case DT_STRSZ: stringTableSize = entry.d_un.d_val; break;
      case DT_SYMTAB: symbolTable_ = fileOffset(entry.d_un.d_ptr); break;
      case DT_GNU_HASH: gnuHash_ = fileOffset(entry.d_un.d_ptr); break;
      default: break;
    }
  }
  const std::uint64_t stringTable = fileOffset(stringAddress);
  // The names of a library's imports and exports: far below this in any real one.
  if (stringTable == 0 || stringTableSize > (16u << 20)) return false;
  strings_.resize(static_cast<std::size_t>(stringTableSize));
  if (!read(stringTable, strings_.data(), strings_.size())) return false;
  for (std::uint64_t name : neededNames) {
    const auto text = textAt(std::string_view(strings_.data(), strings_.size()), name);
    if (!text) return false;
    needed_.emplace_back(*text);
  }
  const std::size_t slash = path_.rfind('/');
  const std::string origin = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  const auto directories = [&](const std::vector<std::uint64_t>& names, std::vector<std::string>& into) {
    for (std::uint64_t name : names) {
      const auto text = textAt(std::string_view(strings_.data(), strings_.size()), name);
      if (!text) return false;
      for (std::string directory : splitPath(*text, ":")) {
        for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
          for (std::size_t at; (at = directory.find(token)) != std::string::npos;) {
            directory.replace(at, std::strlen(token), origin);
          }
        }
        into.push_back(std::move(directory));
      }
    }
    return true;
  };
  return directories(rpathNames, rpath_) && directories(runpathNames, runpath_);
}

bool SharedObjectFile::exports(std::string_view symbol) const {
  // Every library of this system has a GNU hash table; one without it is not searched.
  if (!gnuHash_ || !symbolTable_) return false;
  struct GnuHashHeader {
    std::uint32_t buckets, firstSymbol, bloomWords, bloomShift;
  };
  const auto table = readAt<GnuHashHeader>(gnuHash_);
  if (!table || table->buckets == 0) return false;
  const std::uint32_t* buckets = &table->buckets;
  const std::uint32_t* firstSymbol = &table->firstSymbol;
  const std::uint32_t* bloomWords = &table->bloomWords;
  const std::uint32_t hash = gnuHash(symbol);
  const std::uint64_t bucketTable = gnuHash_ + 16 + std::uint64_t(*bloomWords) * 8;
  const std::uint64_t chainTable = bucketTable + std::uint64_t(*buckets) * 4;
  const auto start = readAt<std::uint32_t>(bucketTable + std::uint64_t(hash % *buckets) * 4);
  if (!start || *start < *firstSymbol) return false;
  // A chain ends at an odd entry; one that runs on through a damaged file ends with it.
  for (std::uint64_t index = *start;; ++index) {
    const auto chained = readAt<std::uint32_t>(chainTable + (index - *firstSymbol) * 4);
    if (!chained) return false;
    if ((*chained | 1) == (hash | 1)) {
      const auto entry = readAt<Elf64_Sym>(symbolTable_ + index * sizeof(Elf64_Sym));
      if (!entry) return false;
      if (entry->st_shndx != SHN_UNDEF && textAt(std::string_view(strings_.data(), strings_.size()), entry->st_name) == symbol) return true;
    }
    if (*chained & 1) return false;  // the end of this bucket's chain
  }
}

std::optional<std::string> SharedObjectFile::locate(std::string_view soname) const {
  if (soname.find('/') != std::string_view::npos) {
    const std::string path(soname);
    return isNativeSharedObject(path) ? std::optional(path) : std::nullopt;
  }
  // One of that name already in this process is the one the loader takes, unsearched.
  if (auto path = loadedLibrary(soname)) return path;
  const auto in = [&](const std::vector<std::string>& directories) -> std::optional<std::string> {
    for (const std::string& directory : directories) {
      std::string path = directory + "/" + std::string(soname);
      if (isNativeSharedObject(path)) return path;
    }
    return std::nullopt;
  };
  // The loader's order: RPATH only without RUNPATH, then LD_LIBRARY_PATH (ignored in a
  // privileged process), RUNPATH, its cache, the system directories.
  if (runpath_.empty()) {
    if (auto path = in(rpath_)) return path;
  }
  const char* libraryPath = getauxval(AT_SECURE) ? nullptr : std::getenv("LD_LIBRARY_PATH");
  if (libraryPath) {
    if (auto path = in(splitPath(libraryPath, ":;"))) return path;
  }
  if (auto path = in(runpath_)) return path;
  // The cache lists each library with its machine: a file still there is the one.
  if (auto path = fromLoaderCache(soname); path && isFile(*path)) return path;
  std::vector<std::string> system(std::begin(multiarchDirectories), std::end(multiarchDirectories));
  system.insert(system.end(), {"/lib", "/usr/lib"});
  return in(system);
}

bool SharedObjectFile::loadable(std::initializer_list<std::string_view> symbols) const {
  for (const std::string& soname : needed_) {
    if (!locate(soname)) return false;
  }
  for (std::string_view symbol : symbols) {
    if (!exports(symbol)) return false;
  }
  return true;
}

}  // namespace platform
