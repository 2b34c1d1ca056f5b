#include "platform/shared_object.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A read-only mapping of a whole file; null when it cannot be made.
struct Mapping {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
};

Mapping mapFile(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return {};
  void* bytes = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (bytes == MAP_FAILED) return {};
  return {static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(status.st_size)};
}

// A T read from `bytes` at `offset`, when it lies wholly inside.
template <typename T>
std::optional<T> readAt(const std::uint8_t* bytes, std::size_t size, std::uint64_t offset) {
  if (offset > size || size - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// The NUL-terminated text at `offset`, which must end before `end`.
std::optional<std::string_view> textAt(const std::uint8_t* bytes, std::uint64_t end, std::uint64_t offset) {
  if (offset >= end) return std::nullopt;
  const auto* start = reinterpret_cast<const char*>(bytes + offset);
  const void* nul = std::memchr(start, 0, end - offset);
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

// The loader's cache (/etc/ld.so.cache in its current format), searched for one name.
std::optional<std::string> fromLoaderCache(std::string_view soname) {
  static const Mapping cache = mapFile("/etc/ld.so.cache");
  constexpr std::size_t headerSize = 48, entrySize = 24;
  if (!cache.bytes || cache.size < headerSize || std::memcmp(cache.bytes, "glibc-ld.so.cache1.1", 20) != 0) {
    return std::nullopt;
  }
  const auto count = readAt<std::uint32_t>(cache.bytes, cache.size, 20);
  for (std::uint64_t i = 0; count && i < *count; ++i) {
    const std::uint64_t entry = headerSize + i * entrySize;
    const auto flags = readAt<std::int32_t>(cache.bytes, cache.size, entry);
    const auto key = readAt<std::uint32_t>(cache.bytes, cache.size, entry + 4);
    const auto value = readAt<std::uint32_t>(cache.bytes, cache.size, entry + 8);
    if (!flags || !key || !value) break;
    if (*flags != cacheFlags || textAt(cache.bytes, cache.size, *key) != soname) continue;
    if (const auto path = textAt(cache.bytes, cache.size, *value)) return std::string(*path);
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

// What the loader checks of a candidate in a search directory before it takes it: one
// for another machine is passed over.
bool isNativeSharedObject(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Elf64_Ehdr header;
  return file.valid() && ::pread(file.get(), &header, sizeof header, 0) == sizeof header &&
         nativeSharedObjectHeader(header);
}

// glibc's hash of a symbol name for DT_GNU_HASH.
std::uint32_t gnuHash(std::string_view name) {
  std::uint32_t hash = 5381;
  for (const char c : name) hash = hash * 33 + static_cast<unsigned char>(c);
  return hash;
}

}  // namespace

std::optional<SharedObjectFile> SharedObjectFile::open(const std::string& path) {
  const Mapping mapping = mapFile(path);
  if (!mapping.bytes) return std::nullopt;
  SharedObjectFile file(path, mapping.bytes, mapping.size);
  const auto header = readAt<Elf64_Ehdr>(file.bytes_, file.size_, 0);
  if (!header || !nativeSharedObjectHeader(*header) || !file.readDynamicSection()) return std::nullopt;
  return file;
}

SharedObjectFile::SharedObjectFile(SharedObjectFile&& other) noexcept
    : path_(std::move(other.path_)),
      bytes_(std::exchange(other.bytes_, nullptr)),
      size_(other.size_),
      needed_(std::move(other.needed_)),
      rpath_(std::move(other.rpath_)),
      runpath_(std::move(other.runpath_)),
      symbolTable_(other.symbolTable_),
      stringTable_(other.stringTable_),
      stringTableSize_(other.stringTableSize_),
      gnuHash_(other.gnuHash_) {}

SharedObjectFile::~SharedObjectFile() {
  if (bytes_) munmap(const_cast<std::uint8_t*>(bytes_), size_);
}

bool SharedObjectFile::readDynamicSection() {
  const auto header = readAt<Elf64_Ehdr>(bytes_, size_, 0);
  if (header->e_phentsize != sizeof(Elf64_Phdr)) return false;
  std::vector<Elf64_Phdr> loads;
  std::optional<Elf64_Phdr> dynamic;
  for (std::uint64_t i = 0; i < header->e_phnum; ++i) {
    const auto segment = readAt<Elf64_Phdr>(bytes_, size_, header->e_phoff + i * sizeof(Elf64_Phdr));
    if (!segment) return false;
    // The loader maps segments without checking them against the file: one cut short
    // would end the process with SIGBUS when touched.
    if (segment->p_type == PT_LOAD && (segment->p_offset > size_ || segment->p_filesz > size_ - segment->p_offset)) {
      return false;
    }
    if (segment->p_type == PT_LOAD) loads.push_back(*segment);
    if (segment->p_type == PT_DYNAMIC) dynamic = segment;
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
  for (std::uint64_t at = dynamic->p_offset; at < dynamic->p_offset + dynamic->p_filesz; at += sizeof(Elf64_Dyn)) {
    const auto entry = readAt<Elf64_Dyn>(bytes_, size_, at);
    if (!entry) return false;
    if (entry->d_tag == DT_NULL) break;
    switch (entry->d_tag) {
      case DT_NEEDED: neededNames.push_back(entry->d_un.d_val); break;
      case DT_RPATH: rpathNames.push_back(entry->d_un.d_val); break;
      case DT_RUNPATH: runpathNames.push_back(entry->d_un.d_val); break;
      case DT_STRTAB: stringAddress = entry->d_un.d_ptr; break;
      case DT_STRSZ: stringTableSize_ = entry->d_un.d_val; break;
      case DT_SYMTAB: symbolTable_ = fileOffset(entry->d_un.d_ptr); break;
      case DT_GNU_HASH: gnuHash_ = fileOffset(entry->d_un.d_ptr); break;
      default: break;
    }
  }
  stringTable_ = fileOffset(stringAddress);
  if (stringTable_ == 0 || stringTableSize_ > size_ - stringTable_) return false;
  const std::uint64_t stringsEnd = stringTable_ + stringTableSize_;
  for (std::uint64_t name : neededNames) {
    const auto text = textAt(bytes_, stringsEnd, stringTable_ + name);
    if (!text) return false;
    needed_.emplace_back(*text);
  }
  const std::size_t slash = path_.rfind('/');
  const std::string origin = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  const auto directories = [&](const std::vector<std::uint64_t>& names, std::vector<std::string>& into) {
    for (std::uint64_t name : names) {
      const auto text = textAt(bytes_, stringsEnd, stringTable_ + name);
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
  const auto buckets = readAt<std::uint32_t>(bytes_, size_, gnuHash_);
  const auto firstSymbol = readAt<std::uint32_t>(bytes_, size_, gnuHash_ + 4);
  const auto bloomWords = readAt<std::uint32_t>(bytes_, size_, gnuHash_ + 8);
  if (!buckets || !firstSymbol || !bloomWords || *buckets == 0) return false;
  const std::uint32_t hash = gnuHash(symbol);
  const std::uint64_t bucketTable = gnuHash_ + 16 + std::uint64_t(*bloomWords) * 8;
  const std::uint64_t chainTable = bucketTable + std::uint64_t(*buckets) * 4;
  const auto start = readAt<std::uint32_t>(bytes_, size_, bucketTable + std::uint64_t(hash % *buckets) * 4);
  if (!start || *start < *firstSymbol) return false;
  const std::uint64_t stringsEnd = stringTable_ + stringTableSize_;
  for (std::uint64_t index = *start;; ++index) {
    const auto chained = readAt<std::uint32_t>(bytes_, size_, chainTable + (index - *firstSymbol) * 4);
    if (!chained) return false;
    if ((*chained | 1) == (hash | 1)) {
      const auto entry = readAt<Elf64_Sym>(bytes_, size_, symbolTable_ + index * sizeof(Elf64_Sym));
      if (!entry) return false;
      if (entry->st_shndx != SHN_UNDEF && textAt(bytes_, stringsEnd, stringTable_ + entry->st_name) == symbol) {
        return true;
      }
    }
    if (*chained & 1) return false;  // the end of this bucket's chain
  }
}

std::optional<std::string> SharedObjectFile::locate(std::string_view soname) const {
  if (soname.find('/') != std::string_view::npos) {
    const std::string path(soname);
    return isNativeSharedObject(path) ? std::optional(path) : std::nullopt;
  }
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
