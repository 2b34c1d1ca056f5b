#include "platform/model/availability.h"

#include <elf.h>
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "base/folder.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "platform/model/gguf.h"
#include "platform/model/llama/model_module.h"
#include "platform/model/runtime_support.h"
#include "platform/module.h"
#include "platform/remembered_check.h"
#include "platform/sandbox.h"
#include "platform/system.h"

namespace platform {
namespace {

constexpr const char* modelRelativePath = "/korvane-content-helper/model.gguf";

// The module's path when it would load with the libraries it links, and ggml's baseline
// CPU library is beside it: that one runs on any x86-64 processor, so no processor is
// turned away. ggml opens every CPU variant beside the module to score it, so each one
// must load too: a cut variant would end the exchange even when another is chosen.
std::optional<std::string> installedRuntime() {
  const auto path = findModule(KORVANE_MODEL_MODULE_FILE);
  if (!path) return std::nullopt;
  const bool whole = rememberedCheck("model runtime " + *path, [&] {
    std::vector<std::string> checked;  // the module and the variants share their libraries
    const auto module = SharedObjectFile::open(*path);
    if (!module || !module->loadable({moduleEntrySymbol}, &checked)) return false;
    const std::string directory = path->substr(0, path->rfind('/') + 1);
    // A variant added or taken away changes the folder's times.
    noteLookedAt(directory);
    bool baseline = false;
    std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(directory.c_str()), closedir);
    if (!entries) return false;
    while (const dirent* entry = readdir(entries.get())) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with("libggml-cpu-") || !name.ends_with(".so")) continue;
      const auto variant = SharedObjectFile::open(directory + entry->d_name);
      if (!variant || !variant->loadable({}, &checked)) return false;
      baseline = baseline || name == KORVANE_MODEL_BASELINE_CPU_LIBRARY;
    }
    return baseline;
  });
  if (!whole) return std::nullopt;
  return path;
}

constexpr const char* verdictCacheFile = "/model-verdict";
constexpr const char* prefixCacheFolder = "/prefix-states";
constexpr const char* verdictTag = "korvane-model-verdict/2";

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

// What names one file: a rename over the path, a rewrite or a copy keeping times gives
// another. The mount and file-system IDs are part of it where the kernel gives them,
// since device numbers can repeat across mounts.
struct FileIdentity {
  struct statx file;
  std::uint64_t mountId = 0;  // 0 when the kernel does not give it
  fsid_t fileSystem{};
};

std::optional<FileIdentity> identityOf(int fd) {
  FileIdentity identity;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &identity.file) != 0) return std::nullopt;
  if (identity.file.stx_mask & STATX_MNT_ID) identity.mountId = identity.file.stx_mnt_id;
  struct statfs system;
  if (fstatfs(fd, &system) == 0) identity.fileSystem = system.f_fsid;
  return identity;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  const struct statx &x = a.file, &y = b.file;
  return x.stx_dev_major == y.stx_dev_major && x.stx_dev_minor == y.stx_dev_minor && x.stx_ino == y.stx_ino &&
         x.stx_size == y.stx_size && x.stx_mtime.tv_sec == y.stx_mtime.tv_sec &&
         x.stx_mtime.tv_nsec == y.stx_mtime.tv_nsec && x.stx_ctime.tv_sec == y.stx_ctime.tv_sec &&
         x.stx_ctime.tv_nsec == y.stx_ctime.tv_nsec && a.mountId == b.mountId &&
         std::memcmp(&a.fileSystem, &b.fileSystem, sizeof a.fileSystem) == 0;
}

// The fields that name one file, between blanks.
std::string identityFields(const FileIdentity& id) {
  const struct statx& file = id.file;
  int fileSystem[2];
  static_assert(sizeof fileSystem == sizeof id.fileSystem);
  std::memcpy(fileSystem, &id.fileSystem, sizeof fileSystem);
  char fields[256];
  std::snprintf(fields, sizeof fields, " %u:%u %ju %ju %jd.%09u %jd.%09u %ju %08x%08x ", file.stx_dev_major,
                file.stx_dev_minor, static_cast<std::uintmax_t>(file.stx_ino),
                static_cast<std::uintmax_t>(file.stx_size), static_cast<std::intmax_t>(file.stx_mtime.tv_sec),
                file.stx_mtime.tv_nsec, static_cast<std::intmax_t>(file.stx_ctime.tv_sec), file.stx_ctime.tv_nsec,
                static_cast<std::uintmax_t>(id.mountId), static_cast<unsigned>(fileSystem[0]),
                static_cast<unsigned>(fileSystem[1]));
  return fields;
}

// The entry's text up to its verdict: what must match for the entry to hold.
std::string verdictKey(const std::string& identity, const FileIdentity& id) {
  return verdictTag + (" " + identity) + identityFields(id);
}

// What an entry says of its file. suspect: runnable by its header, but the runtime
// crashed on it once since it last answered.
enum class Remembered : char { runnable = '1', unrunnable = '0', suspect = 's' };

// The key, the verdict's letter, and a checksum of both: a torn or damaged file fails it.
std::string verdictEntry(const std::string& key, Remembered verdict) {
  std::string entry = key + static_cast<char>(verdict);
  char checksum[24];
  std::snprintf(checksum, sizeof checksum, " %016jx\n", static_cast<std::uintmax_t>(fnv1a(entry)));
  return entry + checksum;
}

std::optional<Remembered> rememberedVerdict(const std::string& cacheFile, const std::string& key) {
  // Only a regular file is read: a FIFO or a device put there must not hang or feed the check.
  const base::UniqueFd fd(open(cacheFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status;
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // An entry is a line of under 512 bytes: a longer file is no entry.
  const base::ReadAll read = base::readAll(fd.get(), 512);
  if (read.status != base::ReadAll::Status::ok) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
  for (const Remembered verdict : {Remembered::runnable, Remembered::unrunnable, Remembered::suspect})
    if (text == verdictEntry(key, verdict)) return verdict;
  return std::nullopt;
}

// Best effort: a cache that cannot be written only costs the next run its time.
void rememberVerdict(const std::string& cacheFile, const std::string& key, Remembered verdict) {
  for (std::size_t slash = cacheFile.find('/', 1); slash != std::string::npos; slash = cacheFile.find('/', slash + 1))
    mkdir(cacheFile.substr(0, slash).c_str(), 0700);
  std::string temporary = cacheFile + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool written = base::writeAll(fd, verdictEntry(key, verdict));
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temporary.c_str(), cacheFile.c_str()) != 0)
    unlink(temporary.c_str());
}

bool settled(const FileIdentity& id, std::int64_t nanoseconds) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const std::int64_t since = (static_cast<std::int64_t>(now.tv_sec) - id.file.stx_ctime.tv_sec) * 1'000'000'000 +
                             (now.tv_nsec - static_cast<std::int64_t>(id.file.stx_ctime.tv_nsec));
  return since >= nanoseconds;
}

bool cacheUsable(const ModelVerdictCache& cache) { return !cache.file.empty() && !cache.identity.empty(); }

// The first search path that names a regular file, opened without waiting on a FIFO
// swapped in meanwhile; false when there is none. A failed open leaves model.file
// invalid with its errno.
bool openInstalledFile(InstalledModel& model) {
  const auto path = installedModelPath();
  if (!path) return false;
  model.path = *path;
  const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) model.openError = errno;
  model.file = base::UniqueFd(fd);
  return true;
}

ModelAvailability availabilityOf(const ModelFileVerdict& check) {
  if (check.state == GgufState::incomplete) return ModelAvailability::notReady;
  if (check.state != GgufState::complete) return ModelAvailability::unavailable;
  const std::uint64_t needed = check.fileBytes + modelWorkingBytes;
  const std::uint64_t physical = physicalMemoryBytes();
  if (physical != 0 && physical < needed) return ModelAvailability::memoryTooSmall;
  if (needed > modelResidentCeilingBytes || !check.runnable) return ModelAvailability::unavailable;
  return ModelAvailability::available;
}

// The model file and the cache folder, once the file is open and before its header is read.
void confine(const InstalledModel& model) {
  SandboxAllowance allowance;
  if (model.file.valid()) allowance.readDescriptors.push_back(model.file.get());
  if (model.file.valid() && cacheUsable(model.cache))
    allowance.cacheDirectory = model.cache.file.substr(0, model.cache.file.rfind('/'));
  enterSandbox(allowance);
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
  const std::string buildId = executableBuildId();
  struct stat module;
  if (buildId.empty() || stat(modulePath.c_str(), &module) != 0) return cache;
  char runtime[96];
  std::snprintf(runtime, sizeof runtime, "-%ju:%ju:%jd:%jd.%09ld", static_cast<std::uintmax_t>(module.st_dev),
                static_cast<std::uintmax_t>(module.st_ino), static_cast<std::intmax_t>(module.st_size),
                static_cast<std::intmax_t>(module.st_mtim.tv_sec), module.st_mtim.tv_nsec);
  cache.identity = buildId + runtime;
  if (const std::string directory = helperCacheDirectory(); !directory.empty())
    cache.file = directory + verdictCacheFile;
  return cache;
}

PrefixStore prefixStore(int fd, const ModelVerdictCache& cache) {
  const std::optional<FileIdentity> id = identityOf(fd);
  // A file changed within the last clock tick could change again under the same times.
  if (!cacheUsable(cache) || !id || !S_ISREG(id->file.stx_mode) || !settled(*id, cache.settledNanoseconds)) return {};
  // Beside the verdict cache, whose folder was checked before confinement.
  return {cache.file.substr(0, cache.file.rfind('/')) + prefixCacheFolder, cache.identity + identityFields(*id)};
}

ModelFileVerdict checkModelDescriptor(int fd, const ModelVerdictCache& cache, CacheUse use) {
  const std::optional<FileIdentity> before = identityOf(fd);
  const bool cached = cacheUsable(cache) && before && S_ISREG(before->file.stx_mode);
  std::string key;
  std::optional<bool> rememberedRunnable;
  if (cached) {
    key = verdictKey(cache.identity, *before);
    if (const std::optional<Remembered> remembered = rememberedVerdict(cache.file, key))
      rememberedRunnable = *remembered != Remembered::unrunnable;
    if (rememberedRunnable && (use == CacheUse::verdicts || !*rememberedRunnable))
      return {GgufState::complete, static_cast<std::uint64_t>(before->file.stx_size), *rememberedRunnable, true};
  }
  const GgufCheck check = checkGgufDescriptor(fd);
  const ModelFileVerdict verdict{check.state, check.fileBytes, runtimeRunsModel(check), false};
  // An entry that agrees with the header stays as it is, with any crash it remembers.
  if (!cached || check.state != GgufState::complete || rememberedRunnable == verdict.runnable) return verdict;
  const std::optional<FileIdentity> after = identityOf(fd);
  if (after && sameFile(*before, *after) && check.fileBytes == before->file.stx_size &&
      settled(*after, cache.settledNanoseconds))
    rememberVerdict(cache.file, key, verdict.runnable ? Remembered::runnable : Remembered::unrunnable);
  return verdict;
}

ModelFileVerdict checkModelFile(const std::string& path, const ModelVerdictCache& cache) {
  const base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {};
  return checkModelDescriptor(fd.get(), cache, CacheUse::verdicts);
}

void rememberCrash(int fd, const ModelVerdictCache& cache) {
  const std::optional<FileIdentity> now = identityOf(fd);
  if (!cacheUsable(cache) || !now || !S_ISREG(now->file.stx_mode) || !settled(*now, cache.settledNanoseconds)) return;
  const std::string key = verdictKey(cache.identity, *now);
  const std::optional<Remembered> before = rememberedVerdict(cache.file, key);
  const bool again = before == Remembered::suspect || before == Remembered::unrunnable;
  rememberVerdict(cache.file, key, again ? Remembered::unrunnable : Remembered::suspect);
}

void rememberAnswered(int fd, const ModelVerdictCache& cache) {
  const std::optional<FileIdentity> now = identityOf(fd);
  if (!cacheUsable(cache) || !now || !S_ISREG(now->file.stx_mode)) return;
  const std::string key = verdictKey(cache.identity, *now);
  if (rememberedVerdict(cache.file, key) == Remembered::suspect) rememberVerdict(cache.file, key, Remembered::runnable);
}

InstalledModel openInstalledModel(CacheUse use) {
  InstalledModel model;
  const auto module = installedRuntime();
  const bool found = module && openInstalledFile(model);
  if (found) model.cache = modelVerdictCache(*module);
  confine(model);
  if (!module) return model;
  if (!found) {
    model.availability = ModelAvailability::notEnabled;
    return model;
  }
  model.availability = model.file.valid()
                           ? availabilityOf(checkModelDescriptor(model.file.get(), model.cache, use))
                           : ModelAvailability::unreadable;
  return model;
}

}  // namespace platform
