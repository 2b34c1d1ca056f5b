/*
 * Answers questions about the kernel, this process's memory, its CPUs and its executable, mostly
 * by asking the kernel afresh at each call. The memory functions build on one another: a ceiling,
 * set or taken from physical memory, less the resident bytes gives the headroom that a planned
 * allocation is compared with. That ceiling is the one piece of state kept between calls. Failures
 * come back as an empty optional or a plain fallback value.
 */
#include "platform/system.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/folder.h"
#include "base/io.h"

namespace platform {

// Text that stops early is filled up with zeros: "6.1-rc2" gives 6, then 1, stops at the hyphen
// and becomes "6.1.0"; an empty text becomes "0.0.0".
std::string threeNumberVersion(std::string_view release) {
  std::string out;
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    std::uint64_t value = 0;
    bool digits = false;
    while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at]))) {
      // Digits after the tenth significant one are skipped but still consumed, so a long run
      // cannot overflow value.
      if (value < 1000000000) value = value * 10 + static_cast<unsigned>(release[at] - '0');
      digits = true;
      ++at;
    }
    if (part > 0) out += '.';
    out += std::to_string(value);
    // Only a dot followed by more digits continues the version.
    if (!digits || at + 1 >= release.size() || release[at] != '.' ||
        !std::isdigit(static_cast<unsigned char>(release[at + 1]))) {
      // The current part is already written, so part moves on first; after the third part nothing
      // is added.
      for (++part; part < 3; ++part) out += ".0";
      break;
    }
    ++at;
  }
  return out;
}

std::string osVersionString() {
  struct utsname names;
  if (uname(&names) != 0) return "0.0.0";
  return threeNumberVersion(names.release);
}

std::string operatingSystemBuild() {
  struct utsname names;
  if (uname(&names) != 0 || names.version[0] == '\0') return "unknown";
  return names.version;
}

std::optional<std::uint64_t> residentBytes(int pid) {
  const std::string statm = pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm";
  int fd = ::open(statm.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  long got = base::readSome(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  // statm: total resident shared text lib data dirty, in pages.
  char* end = nullptr;
  // This pass only moves end past the total size; the resident count is the second field.
  std::strtoull(text, &end, 10);
  if (end == text) return std::nullopt;
  char* residentStart = end;
  unsigned long long pages = std::strtoull(residentStart, &end, 10);
  if (end == residentStart) return std::nullopt;
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::optional<std::uint64_t> peakResidentBytes() {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return std::nullopt;
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // kibibytes
}

namespace {

// 0 means no ceiling is set, so storing 0 brings back the physical memory limit. Relaxed order is
// enough because no other data is published through it.
std::atomic<std::uint64_t> ceilingBytes{0};

std::uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // An unknown memory size counts as no limit.
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

void setMemoryCeiling(std::uint64_t bytes) { ceilingBytes.store(bytes, std::memory_order_relaxed); }

std::uint64_t memoryCeiling() {
  const std::uint64_t set = ceilingBytes.load(std::memory_order_relaxed);
  return set ? set : physicalMemory();
}

std::uint64_t memoryHeadroom() {
  const std::uint64_t ceiling = memoryCeiling();
  // When the resident size cannot be read it counts as 0, and the headroom is the whole ceiling.
  const std::uint64_t resident = residentBytes().value_or(0);
  return resident < ceiling ? ceiling - resident : 0;
}

bool memoryFits(std::uint64_t bytes) { return bytes <= memoryHeadroom(); }

std::string executableDirectory() {
  char path[PATH_MAX];
  // readlink adds no terminating null, so the string below is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string full(path, static_cast<std::size_t>(length));
  auto slash = full.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return full.substr(0, slash);
}

unsigned pixelWorkerThreads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  // Beyond eight, memory bandwidth rather than cores bounds these loops.
  return static_cast<unsigned>(cpus < 1 ? 1 : cpus > 8 ? 8 : cpus);
}

namespace {

// Callback for dl_iterate_phdr; a nonzero return ends the walk, and out is the string that
// receives the hex digits.
int findBuildId(dl_phdr_info* info, std::size_t, void* out) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // Anything but 8 is taken as 4, which also keeps a p_align of 0 out of the division in padded.
    const std::size_t align = segment.p_align == 8 ? 8 : 4;
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    auto padded = [align](std::size_t bytes) { return (bytes + align - 1) / align * align; };
    std::size_t left = segment.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      // The description starts, and the next note follows, at the segment's alignment.
      const std::size_t description = padded(sizeof note + note.n_namesz);
      // The first test must come before the subtraction, which would otherwise wrap. A note that
      // overruns its segment ends the search of that segment only.
      if (description > left || note.n_descsz > left - description) break;
      // Padding after the last note may reach past the segment; the min keeps left from wrapping
      // below 0.
      const std::size_t next = std::min(left, padded(description + note.n_descsz));
      // The name length of 4 counts the terminating null of "GNU".
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(at + sizeof note, "GNU", 4) == 0) {
        auto& hex = *static_cast<std::string*>(out);
        for (std::size_t b = 0; b < note.n_descsz; ++b) {
          hex += "0123456789abcdef"[at[description + b] >> 4];
          hex += "0123456789abcdef"[at[description + b] & 15];
        }
        return 1;
      }
      at += next;
      left -= next;
    }
  }
  return 1;  // the executable is listed first; the libraries do not matter
}

}  // namespace

std::string executableBuildId() {
  std::string buildId;
  dl_iterate_phdr(findBuildId, &buildId);
  return buildId;
}

std::string helperCacheDirectory() {
  std::string directory;
  // The base directory rules ignore a relative XDG_CACHE_HOME.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
    directory = std::string(xdg) + "/korvane-content-helper";
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    directory = std::string(home) + "/.cache/korvane-content-helper";
  // A folder under XDG_CACHE_HOME that cannot be opened gives an empty result; HOME is not tried
  // after it.
  if (directory.empty() || !base::openFolderWithoutLinks(directory, true).valid()) return {};
  return directory;
}

}  // namespace platform
