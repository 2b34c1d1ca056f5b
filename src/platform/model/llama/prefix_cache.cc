#include "platform/model/llama/prefix_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/io.h"

namespace platform::llama {
namespace {

// The trailer, after the state and the key: key length, state length, checksum of the
// state and the key, and the tag. Little-endian, as every machine that runs the runtime.
constexpr char trailerTag[8] = {'K', 'V', 'P', 'R', 'E', 'F', 'X', '1'};
struct Trailer {
  std::uint64_t keyBytes;
  std::uint64_t stateBytes;
  std::uint64_t checksum;
  char tag[8];
};
static_assert(sizeof(Trailer) == 32);

constexpr std::string_view entrySuffix = ".prefix";
// A temporary file older than this was left by a run that ended while writing it.
constexpr std::time_t abandonedSeconds = 3600;
constexpr std::size_t readChunk = std::size_t{1} << 20;

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  return h ^ (h >> 33);
}

// The checksum of the file's first `bytes` bytes, continued over key.
std::optional<std::uint64_t> fileChecksum(int fd, std::uint64_t bytes, std::string_view key) {
  std::vector<char> chunk(readChunk);
  std::uint64_t sum = 0;
  for (std::uint64_t at = 0; at < bytes;) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - at));
    if (!base::readExactlyAt(fd, at, chunk.data(), length)) return std::nullopt;
    sum = entryChecksum(chunk.data(), length, sum);
    at += length;
  }
  return entryChecksum(key.data(), key.size(), sum);
}

void makeDirectories(const std::string& directory) {
  for (std::size_t slash = directory.find('/', 1); slash != std::string::npos; slash = directory.find('/', slash + 1))
    mkdir(directory.substr(0, slash).c_str(), 0700);
  mkdir(directory.c_str(), 0700);
}

}  // namespace

std::uint64_t entryChecksum(const void* bytes, std::size_t length, std::uint64_t seed) {
  // Four independent lanes over 8-byte words keep the multiplier busy: gigabytes a second.
  const auto* at = static_cast<const unsigned char*>(bytes);
  std::uint64_t lanes[4] = {seed ^ 0x9e3779b97f4a7c15u, seed + 1, seed + 2, seed + 3};
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32)
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, at + i + 8 * lane, 8);
      lanes[lane] = (lanes[lane] ^ word) * 0x9fb21c651e98df25u;
      lanes[lane] ^= lanes[lane] >> 29;
    }
  std::uint64_t h = mix(lanes[0]) ^ mix(lanes[1] + 1) ^ mix(lanes[2] + 2) ^ mix(lanes[3] + 3);
  for (; i < length; ++i) h = (h ^ at[i]) * 0x100000001b3u;
  return mix(h ^ length);
}

PrefixCache::PrefixCache(std::string directory, std::uint64_t boundBytes)
    : directory_(std::move(directory)), boundBytes_(boundBytes) {}

std::string PrefixCache::fileName(std::string_view key) {
  char name[40];
  std::snprintf(name, sizeof name, "%016jx", static_cast<std::uintmax_t>(entryChecksum(key.data(), key.size())));
  return name + std::string(entrySuffix);
}

std::optional<PrefixCache::Entry> PrefixCache::find(std::string_view key) const {
  if (directory_.empty()) return std::nullopt;
  const std::string path = directory_ + "/" + fileName(key);
  // Only a regular file is read: a FIFO or a device put there must not hang or feed the runtime.
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status;
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  Trailer trailer;
  if (size < sizeof trailer + key.size() ||
      !base::readExactlyAt(fd.get(), size - sizeof trailer, &trailer, sizeof trailer))
    return std::nullopt;
  if (std::memcmp(trailer.tag, trailerTag, sizeof trailerTag) != 0 || trailer.keyBytes != key.size() ||
      trailer.stateBytes != size - sizeof trailer - key.size())
    return std::nullopt;
  std::string stored(key.size(), '\0');
  if (!base::readExactlyAt(fd.get(), trailer.stateBytes, stored.data(), stored.size()) || stored != key)
    return std::nullopt;
  const std::optional<std::uint64_t> sum = fileChecksum(fd.get(), trailer.stateBytes, key);
  if (!sum || *sum != trailer.checksum) return std::nullopt;
  // Used now: the bound removes the least recently used first.
  futimens(fd.get(), nullptr);
  return Entry{std::move(fd), trailer.stateBytes};
}

bool PrefixCache::store(std::string_view key, std::uint64_t expectedBytes,
                        const std::function<bool(int fd)>& writeState) const {
  if (directory_.empty() || expectedBytes + key.size() + sizeof(Trailer) > boundBytes_) return false;
  makeDirectories(directory_);
  const std::string path = directory_ + "/" + fileName(key);
  std::string temporary = path + ".XXXXXX";
  const int raw = mkostemp(temporary.data(), O_CLOEXEC);
  if (raw < 0) return false;
  base::UniqueFd fd(raw);
  bool kept = false;
  if (writeState(fd.get())) {
    struct stat status;
    if (fstat(fd.get(), &status) == 0) {
      const auto stateBytes = static_cast<std::uint64_t>(status.st_size);
      // The checksum is of the bytes as the file holds them, read back from the page cache.
      if (const std::optional<std::uint64_t> sum = fileChecksum(fd.get(), stateBytes, key)) {
        Trailer trailer{key.size(), stateBytes, *sum, {}};
        std::memcpy(trailer.tag, trailerTag, sizeof trailerTag);
        const std::string tail = std::string(key) + std::string(reinterpret_cast<const char*>(&trailer), sizeof trailer);
        kept = stateBytes + tail.size() <= boundBytes_ && lseek(fd.get(), 0, SEEK_END) >= 0 &&
               base::writeAll(fd.get(), tail) && fd.close() == 0 && rename(temporary.c_str(), path.c_str()) == 0;
      }
    }
  }
  if (!kept) {
    unlink(temporary.c_str());
    return false;
  }
  evict();
  return true;
}

void PrefixCache::evict() const {
  struct File {
    std::string name;
    std::uint64_t bytes;
    timespec used;
  };
  std::vector<File> entries;
  std::uint64_t total = 0;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(directory_.c_str()), closedir);
    if (!folder) return;
    const std::time_t now = std::time(nullptr);
    while (const dirent* item = readdir(folder.get())) {
      const std::string_view name = item->d_name;
      const std::size_t suffix = name.find(entrySuffix);
      // A batches verdict's temporary file, left as a prefix's would be by a run that ended.
      const bool verdictTemporary =
          name.starts_with(batchVerdictStem) && name.find('.') != std::string_view::npos;
      if (suffix == std::string_view::npos && !verdictTemporary) continue;
      struct stat status;
      if (fstatat(dirfd(folder.get()), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
        continue;
      if (verdictTemporary || suffix + entrySuffix.size() != name.size()) {
        // A temporary file: another run may be writing it, unless it was abandoned long ago.
        if (now - status.st_mtim.tv_sec > abandonedSeconds) unlinkat(dirfd(folder.get()), item->d_name, 0);
        continue;
      }
      entries.push_back({std::string(name), static_cast<std::uint64_t>(status.st_size), status.st_mtim});
      total += static_cast<std::uint64_t>(status.st_size);
    }
  }
  std::sort(entries.begin(), entries.end(), [](const File& a, const File& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
  });
  for (const File& file : entries) {
    if (total <= boundBytes_) break;
    if (unlink((directory_ + "/" + file.name).c_str()) == 0) total -= file.bytes;
  }
}

}  // namespace platform::llama
