#include "platform/model/availability.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/io.h"
#include "platform/model/gguf.h"
#include "platform/model/llama/model_module.h"
#include "platform/model/runtime_support.h"
#include "platform/module.h"

namespace platform {
namespace {

constexpr const char* modelRelativePath = "/korvane-content-helper/model.gguf";

// The module's path when it would load with the libraries it links, and ggml's baseline
// CPU library is beside it: that one runs on any x86-64 processor, so no processor is
// turned away.
std::optional<std::string> installedRuntime() {
  const auto module = installedModule(KORVANE_MODEL_MODULE_FILE);
  if (!module) return std::nullopt;
  const std::string& path = module->path();
  const std::string baseline = path.substr(0, path.rfind('/') + 1) + KORVANE_MODEL_BASELINE_CPU_LIBRARY;
  if (!isNativeSharedObject(baseline)) return std::nullopt;
  return path;
}

constexpr const char* verdictCacheRelativePath = "/korvane-content-helper/model-verdict";
constexpr const char* verdictTag = "korvane-model-verdict/1";

// The GNU build ID of the executable, in hex; empty when it was linked without one.
int findBuildId(dl_phdr_info* info, std::size_t, void* out) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const std::size_t align = segment.p_align == 8 ? 8 : 4;
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    auto padded = [align](std::size_t bytes) { return (bytes + align - 1) / align * align; };
    std::size_t left = segment.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      // The description starts, and the next note follows, at the segment's alignment.
      const std::size_t description = padded(sizeof note + note.n_namesz);
      if (description > left || note.n_descsz > left - description) break;
      const std::size_t next = std::min(left, padded(description + note.n_descsz));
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

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

// The entry's text up to its verdict: what must match for the entry to hold.
std::string verdictKey(const std::string& identity, const struct stat& file) {
  char fields[160];
  std::snprintf(fields, sizeof fields, " %ju %ju %jd %jd.%09ld %jd.%09ld ", static_cast<std::uintmax_t>(file.st_dev),
                static_cast<std::uintmax_t>(file.st_ino), static_cast<std::intmax_t>(file.st_size),
                static_cast<std::intmax_t>(file.st_mtim.tv_sec), file.st_mtim.tv_nsec,
                static_cast<std::intmax_t>(file.st_ctim.tv_sec), file.st_ctim.tv_nsec);
  return verdictTag + (" " + identity) + fields;
}

// The key, the verdict digit, and a checksum of both: a torn or damaged file fails it.
std::string verdictEntry(const std::string& key, bool runnable) {
  std::string entry = key + (runnable ? '1' : '0');
  char checksum[24];
  std::snprintf(checksum, sizeof checksum, " %016jx\n", static_cast<std::uintmax_t>(fnv1a(entry)));
  return entry + checksum;
}

std::optional<bool> rememberedVerdict(const std::string& cacheFile, const std::string& key) {
  const int fd = open(cacheFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // An entry is a line of under 512 bytes: a longer file is no entry.
  const base::ReadAll read = base::readAll(fd, 512);
  close(fd);
  if (read.status != base::ReadAll::Status::ok) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
  for (const bool runnable : {true, false})
    if (text == verdictEntry(key, runnable)) return runnable;
  return std::nullopt;
}

// Best effort: a cache that cannot be written only costs the next run its time.
void rememberVerdict(const std::string& cacheFile, const std::string& key, bool runnable) {
  for (std::size_t slash = cacheFile.find('/', 1); slash != std::string::npos; slash = cacheFile.find('/', slash + 1))
    mkdir(cacheFile.substr(0, slash).c_str(), 0700);
  std::string temporary = cacheFile + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool written = base::writeAll(fd, verdictEntry(key, runnable));
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temporary.c_str(), cacheFile.c_str()) != 0)
    unlink(temporary.c_str());
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool settled(const struct stat& file, std::int64_t nanoseconds) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const std::int64_t since = (static_cast<std::int64_t>(now.tv_sec) - file.st_ctim.tv_sec) * 1'000'000'000 +
                             (now.tv_nsec - file.st_ctim.tv_nsec);
  return since >= nanoseconds;
}

}  // namespace

std::vector<std::string> modelSearchPaths() {
  std::string dataHome;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The base directory rules ignore a relative XDG_DATA_HOME.
  if (xdg && xdg[0] == '/') {
    dataHome = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    dataHome = std::string(home) + "/.local/share";
  }
  std::vector<std::string> paths;
  if (!dataHome.empty()) paths.push_back(dataHome + modelRelativePath);
  paths.push_back(std::string("/usr/local/share") + modelRelativePath);
  paths.push_back(std::string("/usr/share") + modelRelativePath);
  return paths;
}

std::optional<std::string> installedModelPath() {
  for (const auto& path : modelSearchPaths()) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return path;
  }
  return std::nullopt;
}

std::uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageBytes = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageBytes <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes);
}

ModelVerdictCache modelVerdictCache(const std::string& modulePath) {
  ModelVerdictCache cache;
  std::string buildId;
  dl_iterate_phdr(findBuildId, &buildId);
  struct stat module;
  if (buildId.empty() || stat(modulePath.c_str(), &module) != 0) return cache;
  char runtime[96];
  std::snprintf(runtime, sizeof runtime, "-%ju:%ju:%jd:%jd.%09ld", static_cast<std::uintmax_t>(module.st_dev),
                static_cast<std::uintmax_t>(module.st_ino), static_cast<std::intmax_t>(module.st_size),
                static_cast<std::intmax_t>(module.st_mtim.tv_sec), module.st_mtim.tv_nsec);
  cache.identity = buildId + runtime;
  // The base directory rules ignore a relative XDG_CACHE_HOME.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    cache.file = std::string(xdg) + verdictCacheRelativePath;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    cache.file = std::string(home) + "/.cache" + verdictCacheRelativePath;
  }
  return cache;
}

ModelFileVerdict checkModelFile(const std::string& path, const ModelVerdictCache& cache) {
  struct stat before;
  const bool cached = !cache.file.empty() && !cache.identity.empty() && stat(path.c_str(), &before) == 0 &&
                      S_ISREG(before.st_mode);
  std::string key;
  if (cached) {
    key = verdictKey(cache.identity, before);
    if (auto runnable = rememberedVerdict(cache.file, key))
      return {GgufState::complete, static_cast<std::uint64_t>(before.st_size), *runnable, true};
  }
  const GgufCheck check = checkGgufFile(path);
  const ModelFileVerdict verdict{check.state, check.fileBytes, runtimeRunsModel(check), false};
  struct stat after;
  if (cached && check.state == GgufState::complete && stat(path.c_str(), &after) == 0 && sameFile(before, after) &&
      check.fileBytes == static_cast<std::uint64_t>(before.st_size) && settled(after, cache.settledNanoseconds))
    rememberVerdict(cache.file, key, verdict.runnable);
  return verdict;
}

ModelAvailability systemModelAvailability() {
  const auto module = installedRuntime();
  if (!module) return ModelAvailability::runtimeMissing;
  auto path = installedModelPath();
  if (!path) return ModelAvailability::notEnabled;
  const ModelFileVerdict check = checkModelFile(*path, modelVerdictCache(*module));
  if (check.state == GgufState::incomplete) return ModelAvailability::notReady;
  if (check.state != GgufState::complete) return ModelAvailability::unavailable;
  const std::uint64_t needed = check.fileBytes + modelWorkingBytes;
  const std::uint64_t physical = physicalMemoryBytes();
  if (physical != 0 && physical < needed) return ModelAvailability::memoryTooSmall;
  if (needed > modelResidentCeilingBytes || !check.runnable) return ModelAvailability::unavailable;
  return ModelAvailability::available;
}

}  // namespace platform
