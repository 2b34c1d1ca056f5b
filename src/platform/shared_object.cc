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
#include <deque>
#include <utility>

#include "base/io.h"
#include "base/unique_fd.h"
#include "platform/remembered_check.h"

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
  noteLookedAt("/etc/ld.so.cache");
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
  noteLookedAt(path);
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

// What the loader checks of a candidate file before it takes it: the header of a shared
// object for this machine.
bool isNativeSharedObject(const std::string& path) {
  noteLookedAt(path);
  // O_NONBLOCK: a FIFO where a library should be must not hang the check.
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  Elf64_Ehdr header;
  return file.valid() && base::readExactlyAt(file.get(), 0, &header, sizeof header) &&
         nativeSharedObjectHeader(header);
}

}  // namespace

std::optional<SharedObjectFile> SharedObjectFile::open(const std::string& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.valid()) {
    noteRead(path, file.get());
  } else {
    noteLookedAt(path);
  }
  struct stat status;
  if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  SharedObjectFile object(path, std::move(file), static_cast<std::uint64_t>(status.st_size));
  object.prefix_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(object.size_, prefixBytes)));
  if (!base::readExactlyAt(object.file_.get(), 0, object.prefix_.data(), object.prefix_.size())) return std::nullopt;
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
  return base::readExactlyAt(file_.get(), offset, out, length);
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
  loads_ = std::move(loads);
  // The loader reads the entries where it maps them.
  const auto dynamicAt = mapped(dynamic->p_vaddr, dynamic->p_filesz);
  // Real dynamic sections hold a few dozen entries.
  if (!dynamicAt || dynamic->p_filesz > (64u << 10)) return false;
  std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
  if (!read(*dynamicAt, entries.data(), entries.size() * sizeof(Elf64_Dyn))) return false;
  std::vector<std::uint64_t> neededNames, rpathNames, runpathNames;
  std::optional<std::uint64_t> sonameName;
  std::uint64_t stringAddress = 0, stringTableSize = 0, symbolAddress = 0, gnuHashAddress = 0, hashAddress = 0,
                versionAddress = 0;
  // Tables the loader walks while it loads, by their address and size tags.
  struct Table {
    std::int64_t addressTag, sizeTag;
    std::uint64_t address = 0, size = 0;
  } tables[] = {{DT_RELA, DT_RELASZ},         {DT_REL, DT_RELSZ},
                {DT_JMPREL, DT_PLTRELSZ},     {DT_RELR, DT_RELRSZ},
                {DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, {DT_FINI_ARRAY, DT_FINI_ARRAYSZ},
                {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ}};
  // Entries the loader follows to a single record or to code.
  std::vector<std::uint64_t> pointers;
  bool ended = false;
  for (const Elf64_Dyn& entry : entries) {
    if (entry.d_tag == DT_NULL) {
      ended = true;
      break;
    }
    switch (entry.d_tag) {
      case DT_NEEDED: neededNames.push_back(entry.d_un.d_val); break;
      case DT_RPATH: rpathNames.push_back(entry.d_un.d_val); break;
      case DT_RUNPATH: runpathNames.push_back(entry.d_un.d_val); break;
      case DT_SONAME: sonameName = entry.d_un.d_val; break;
      case DT_STRTAB: stringAddress = entry.d_un.d_ptr; break;
      case DT_STRSZ: stringTableSize = entry.d_un.d_val; break;
      case DT_SYMTAB: symbolAddress = entry.d_un.d_ptr; break;
      case DT_GNU_HASH: gnuHashAddress = entry.d_un.d_ptr; break;
      case DT_HASH: hashAddress = entry.d_un.d_ptr; break;
      case DT_VERSYM: versionAddress = entry.d_un.d_ptr; break;
      case DT_INIT: case DT_FINI: case DT_VERDEF: case DT_VERNEED: case DT_PLTGOT:
        pointers.push_back(entry.d_un.d_ptr);
        break;
      default:
        for (Table& table : tables) {
          if (entry.d_tag == table.addressTag) table.address = entry.d_un.d_ptr;
          if (entry.d_tag == table.sizeTag) table.size = entry.d_un.d_val;
        }
        break;
    }
  }
  // The loader reads entries up to the terminating one, past the segment if need be.
  if (!ended) return false;
  // A pointer outside what is mapped from the file would end the loader with SIGSEGV.
  for (const Table& table : tables) {
    if ((table.address || table.size) && !mapped(table.address, std::max<std::uint64_t>(table.size, 1))) return false;
  }
  for (std::uint64_t pointer : pointers) {
    if (!mapped(pointer, 1)) return false;
  }
  // The names of a library's imports and exports: far below this in any real one.
  const auto stringTable = mapped(stringAddress, stringTableSize);
  if (!stringAddress || !stringTable || stringTableSize > (16u << 20)) return false;
  strings_ = *stringTable;
  stringsSize_ = stringTableSize;
  // Without a hash table the loader finds no symbol in it; with one, it trusts every index.
  if (gnuHashAddress || hashAddress) {
    const auto symbols = symbolAddress ? mapped(symbolAddress, sizeof(Elf64_Sym)) : std::nullopt;
    if (!symbols) return false;
    symbolTable_ = *symbols;
    // glibc uses the GNU table when there is one, and the old one only without it.
    if (gnuHashAddress ? !readGnuHash(gnuHashAddress) : !readHash(hashAddress)) return false;
    if (!symbolsRead(symbolAddress)) return false;
    if (versionAddress && !mapped(versionAddress, symbolCount_ * sizeof(Elf64_Half))) return false;
  }
  // The loader compares its own name with the names other objects need.
  if (sonameName && !name(*sonameName)) return false;
  for (std::uint64_t offset : neededNames) {
    const auto text = name(offset);
    if (!text) return false;
    needed_.emplace_back(*text);
  }
  const std::size_t slash = path_.rfind('/');
  const std::string origin = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  const auto directories = [&](const std::vector<std::uint64_t>& names, std::vector<std::string>& into) {
    for (std::uint64_t offset : names) {
      const auto text = name(offset);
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

std::optional<std::string> SharedObjectFile::name(std::uint64_t offset) const {
  std::string text;
  char piece[256];
  while (offset < stringsSize_) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, stringsSize_ - offset));
    if (!read(strings_ + offset, piece, length)) return std::nullopt;
    if (const void* nul = std::memchr(piece, 0, length)) {
      return text.append(piece, static_cast<const char*>(nul) - piece);
    }
    text.append(piece, length);
    offset += length;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> SharedObjectFile::mapped(std::uint64_t address, std::uint64_t length) const {
  for (const Elf64_Phdr& load : loads_) {
    if (address >= load.p_vaddr && address - load.p_vaddr <= load.p_filesz &&
        length <= load.p_filesz - (address - load.p_vaddr)) {
      return load.p_offset + (address - load.p_vaddr);
    }
  }
  return std::nullopt;
}

template <typename T, typename Visit>
bool SharedObjectFile::readEach(std::uint64_t offset, std::uint64_t count, Visit visit) const {
  // In pieces through one buffer: fresh heap for a whole table costs more than the reads.
  T buffer[16384 / sizeof(T)];
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, std::size(buffer)));
    if (!read(offset + done * sizeof(T), buffer, piece * sizeof(T))) return false;
    for (std::size_t i = 0; i < piece; ++i) {
      if (!visit(done + i, buffer[i])) return false;
    }
    done += piece;
  }
  return true;
}

bool SharedObjectFile::readGnuHash(std::uint64_t address) {
  const auto at = mapped(address, sizeof(GnuHashHeader));
  const auto header = at ? readAt<GnuHashHeader>(*at) : std::nullopt;
  // dlsym divides by the bucket count, masks with the bloom word count less one, and
  // shifts the 32-bit hash by the bloom shift.
  if (!header || header->buckets == 0 || header->bloomWords == 0 ||
      (header->bloomWords & (header->bloomWords - 1)) != 0 || header->bloomShift >= 32) {
    return false;
  }
  const std::uint64_t bloomBytes = std::uint64_t(header->bloomWords) * 8, bucketBytes = std::uint64_t(header->buckets) * 4;
  if (!mapped(address, sizeof(GnuHashHeader) + bloomBytes + bucketBytes)) return false;
  gnuHash_ = *at;
  gnuHeader_ = *header;
  // Every bucket starts a chain at or past the first hashed symbol; the last chain
  // ends the table, and with it the symbol table.
  std::uint32_t lastStart = 0;
  const bool bucketsRead = readEach<std::uint32_t>(
      *at + sizeof(GnuHashHeader) + bloomBytes, header->buckets, [&](std::uint64_t, std::uint32_t start) {
        lastStart = std::max(lastStart, start);
        return start == 0 || start >= header->firstSymbol;
      });
  if (!bucketsRead) return false;
  symbolCount_ = header->firstSymbol;
  if (lastStart == 0) return true;
  // A chain ends at an odd entry; one that runs on to the end of the file is damaged.
  const std::uint64_t chains = *at + sizeof(GnuHashHeader) + bloomBytes + bucketBytes;
  bool ended = false;
  const std::uint64_t fromStart = chains + std::uint64_t(lastStart - header->firstSymbol) * 4;
  const std::uint64_t left = (fromStart <= size_ ? size_ - fromStart : 0) / 4;
  readEach<std::uint32_t>(fromStart, left, [&](std::uint64_t i, std::uint32_t chained) {
    if ((chained & 1) == 0) return true;
    symbolCount_ = lastStart + i + 1;
    ended = true;
    return false;
  });
  return ended && mapped(address, chains - *at + (symbolCount_ - header->firstSymbol) * 4).has_value();
}

bool SharedObjectFile::readHash(std::uint64_t address) {
  const auto at = mapped(address, 8);
  const auto buckets = at ? readAt<std::uint32_t>(*at) : std::nullopt;
  const auto chains = at ? readAt<std::uint32_t>(*at + 4) : std::nullopt;
  if (!buckets || !chains || *buckets == 0 || !mapped(address, 8 + (std::uint64_t(*buckets) + *chains) * 4)) return false;
  symbolCount_ = *chains;
  // Every bucket and chain entry is a symbol index the loader follows unchecked.
  return readEach<std::uint32_t>(*at + 8, std::uint64_t(*buckets) + *chains,
                                 [&](std::uint64_t, std::uint32_t index) { return index < *chains; });
}

bool SharedObjectFile::symbolsRead(std::uint64_t address) const {
  if (!mapped(address, symbolCount_ * sizeof(Elf64_Sym))) return false;
  // The loader compares names at these offsets of the string table.
  return readEach<Elf64_Sym>(symbolTable_, symbolCount_,
                             [&](std::uint64_t, const Elf64_Sym& symbol) { return symbol.st_name < stringsSize_; });
}

bool SharedObjectFile::exports(std::string_view symbol) const {
  // Every library of this system has a GNU hash table; one without it is not searched.
  if (!gnuHash_) return false;
  const GnuHashHeader& table = gnuHeader_;
  const std::uint32_t hash = gnuHash(symbol);
  // dlsym looks no further when the bloom filter lacks either of the name's two bits.
  const auto word = readAt<std::uint64_t>(gnuHash_ + sizeof(GnuHashHeader) + ((hash / 64) & (table.bloomWords - 1)) * 8);
  const std::uint64_t bits = (std::uint64_t{1} << (hash % 64)) | (std::uint64_t{1} << ((hash >> table.bloomShift) % 64));
  if (!word || (*word & bits) != bits) return false;
  const std::uint64_t bucketTable = gnuHash_ + sizeof(GnuHashHeader) + std::uint64_t(table.bloomWords) * 8;
  const std::uint64_t chainTable = bucketTable + std::uint64_t(table.buckets) * 4;
  const auto start = readAt<std::uint32_t>(bucketTable + std::uint64_t(hash % table.buckets) * 4);
  if (!start || *start < table.firstSymbol) return false;
  // Chains end at an odd entry within the table (checked on opening).
  for (std::uint64_t index = *start; index < symbolCount_; ++index) {
    const auto chained = readAt<std::uint32_t>(chainTable + (index - table.firstSymbol) * 4);
    if (!chained) return false;
    if ((*chained | 1) == (hash | 1)) {
      const auto entry = readAt<Elf64_Sym>(symbolTable_ + index * sizeof(Elf64_Sym));
      if (!entry) return false;
      if (entry->st_shndx != SHN_UNDEF && name(entry->st_name) == symbol) return true;
    }
    if (*chained & 1) return false;  // the end of this bucket's chain
  }
  return false;
}

std::optional<std::string> SharedObjectFile::locate(std::string_view soname) const {
  // One of that name already in this process is the one the loader takes, unsearched.
  if (soname.find('/') == std::string_view::npos) {
    if (auto path = loadedLibrary(soname)) return path;
  }
  return search(soname, rpath_, runpath_);
}

std::optional<std::string> SharedObjectFile::search(std::string_view soname, const std::vector<std::string>& rpath,
                                                    const std::vector<std::string>& runpath) {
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
  if (runpath.empty()) {
    if (auto path = in(rpath)) return path;
  }
  const char* libraryPath = getauxval(AT_SECURE) ? nullptr : std::getenv("LD_LIBRARY_PATH");
  if (libraryPath) {
    if (auto path = in(splitPath(libraryPath, ":;"))) return path;
  }
  if (auto path = in(runpath)) return path;
  // The cache lists each library with its machine: a file still there is the one.
  if (auto path = fromLoaderCache(soname); path && isFile(*path)) return path;
  std::vector<std::string> system(std::begin(multiarchDirectories), std::end(multiarchDirectories));
  system.insert(system.end(), {"/lib", "/usr/lib"});
  return in(system);
}

bool SharedObjectFile::loadable(std::initializer_list<std::string_view> symbols,
                                std::vector<std::string>* checked) const {
  for (std::string_view symbol : symbols) {
    if (!exports(symbol)) return false;
  }
  // The loader's breadth-first walk: each library found by the names its needer gives,
  // through the RPATHs of the needer and of those that needed it, and one already
  // found in the walk or in the process taken by its name. Each file is read once.
  struct Needer {
    std::vector<std::string> needed, rpath, runpath;
  };
  std::deque<Needer> pending{{needed_, rpath_, runpath_}};  // stays in place as it grows
  std::vector<std::string> ownSeen;
  std::vector<std::string>& seen = checked ? *checked : ownSeen;  // names found and files read
  seen.push_back(path_);
  const auto known = [&](const std::string& name) { return std::find(seen.begin(), seen.end(), name) != seen.end(); };
  for (std::size_t next = 0; next < pending.size(); ++next) {
    for (const std::string& name : pending[next].needed) {
      if (known(name) || (name.find('/') == std::string::npos && loadedLibrary(name))) continue;
      const auto path = search(name, pending[next].rpath, pending[next].runpath);
      if (!path) return false;
      seen.push_back(name);
      if (known(*path)) continue;
      seen.push_back(*path);
      // A tree wider than any real installation's is not one to vouch for.
      if (pending.size() >= maxLibraries) return false;
      const auto library = open(*path);
      if (!library) return false;
      Needer needer{library->needed_, library->rpath_, library->runpath_};
      needer.rpath.insert(needer.rpath.end(), pending[next].rpath.begin(), pending[next].rpath.end());
      pending.push_back(std::move(needer));
    }
  }
  return true;
}

}  // namespace platform
