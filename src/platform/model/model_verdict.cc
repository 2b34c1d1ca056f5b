#include "platform/model/model_verdict.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/io.h"
#include "base/unique_fd.h"
#include "platform/model/runtime_support.h"
#include "platform/system.h"

namespace platform {
namespace {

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

// What the cache says of the open file now: the file's identity, the entry's key (empty
// when nothing may be remembered of it) and whether the entry calls it runnable.
struct Lookup {
  std::optional<FileIdentity> before;
  std::string key;
  std::optional<bool> runnable;
};

Lookup lookUp(int fd, const ModelVerdictCache& cache) {
  Lookup lookup{identityOf(fd), {}, {}};
  if (!cacheUsable(cache) || !lookup.before || !S_ISREG(lookup.before->file.stx_mode)) return lookup;
  lookup.key = verdictKey(cache.identity, *lookup.before);
  if (const std::optional<Remembered> remembered = rememberedVerdict(cache.file, lookup.key))
    lookup.runnable = *remembered != Remembered::unrunnable;
  return lookup;
}

}  // namespace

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

std::optional<ModelFileVerdict> rememberedModelVerdict(int fd, const ModelVerdictCache& cache, CacheUse use) {
  const Lookup lookup = lookUp(fd, cache);
  if (!lookup.runnable || (use == CacheUse::refusalsOnly && *lookup.runnable)) return std::nullopt;
  return ModelFileVerdict{GgufState::complete, static_cast<std::uint64_t>(lookup.before->file.stx_size), *lookup.runnable,
                          true};
}

ModelFileVerdict checkModelDescriptor(int fd, const ModelVerdictCache& cache, CacheUse use) {
  const Lookup lookup = lookUp(fd, cache);
  if (lookup.runnable && (use == CacheUse::verdicts || !*lookup.runnable))
    return {GgufState::complete, static_cast<std::uint64_t>(lookup.before->file.stx_size), *lookup.runnable, true};
  const GgufCheck check = checkGgufDescriptor(fd);
  const ModelFileVerdict verdict{check.state, check.fileBytes, runtimeRunsModel(check), false};
  // An entry that agrees with the header stays as it is, with any crash it remembers.
  if (lookup.key.empty() || check.state != GgufState::complete || lookup.runnable == verdict.runnable) return verdict;
  const std::optional<FileIdentity> after = identityOf(fd);
  if (after && sameFile(*lookup.before, *after) && check.fileBytes == lookup.before->file.stx_size &&
      settled(*after, cache.settledNanoseconds))
    rememberVerdict(cache.file, lookup.key, verdict.runnable ? Remembered::runnable : Remembered::unrunnable);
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

}  // namespace platform
