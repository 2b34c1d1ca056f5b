/*
 * Keeps one yes-or-no verdict per key on disk as a fixed 32-byte record. Reader and writer derive
 * the path from the same checksum of the key, and the record holds a second checksum of it under
 * another seed, so two keys that share a file name can still be told apart. The reader answers
 * only when size, tag, key, value and checksum all agree.
 */
#include "platform/model/llama/batch_verdict.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/io.h"
#include "base/unique_fd.h"
#include "platform/model/llama/prefix_cache.h"

namespace platform::llama {
namespace {

constexpr char verdictTag[8] = {'K', 'V', 'B', 'A', 'T', 'C', 'H', '1'};
// The tag, the key's checksum (another seed than the name's), the verdict, and a checksum
// of the three.
struct VerdictFile {
  char tag[8];
  std::uint64_t key;
  std::uint64_t same;
  std::uint64_t checksum;
};
// Without padding the struct's raw bytes can be the file itself, and the checksum covers every
// byte before it.
static_assert(sizeof(VerdictFile) == 32);

constexpr std::uint64_t keySeed = 0x6261746368657321u;

std::string verdictPath(const std::string& directory, std::string_view key) {
  char name[24];
  std::snprintf(name, sizeof name, "%016jx", static_cast<std::uintmax_t>(entryChecksum(key.data(), key.size())));
  return directory + "/" + std::string(batchVerdictStem) + name;
}

std::uint64_t fileChecksum(const VerdictFile& file) { return entryChecksum(&file, offsetof(VerdictFile, checksum)); }

}  // namespace

std::optional<bool> rememberedBatches(const std::string& directory, std::string_view key) {
  if (directory.empty()) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting on a FIFO and O_NOFOLLOW refuses a symlink at the name;
  // fstat on the open descriptor then rejects what is not a regular file.
  const base::UniqueFd fd(open(verdictPath(directory, key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status;
  VerdictFile file;
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != sizeof file ||
      !base::readExactlyAt(fd.get(), 0, &file, sizeof file))
    return std::nullopt;
  if (std::memcmp(file.tag, verdictTag, sizeof verdictTag) != 0 || file.key != entryChecksum(key.data(), key.size(), keySeed) ||
      file.same > 1 || file.checksum != fileChecksum(file))
    return std::nullopt;
  return file.same == 1;
}

void rememberBatches(const std::string& directory, std::string_view key, bool same) {
  if (directory.empty()) return;
  VerdictFile file{};
  std::memcpy(file.tag, verdictTag, sizeof verdictTag);
  file.key = entryChecksum(key.data(), key.size(), keySeed);
  file.same = same ? 1 : 0;
  file.checksum = fileChecksum(file);
  const std::string path = verdictPath(directory, key);
  std::string temporary = path + ".XXXXXX";
  const int raw = mkostemp(temporary.data(), O_CLOEXEC);
  if (raw < 0) return;
  base::UniqueFd fd(raw);
  // Closing comes before the rename, so an error reported at close leaves an earlier verdict in
  // place.
  const bool written = base::writeAll(fd.get(), std::string_view(reinterpret_cast<const char*>(&file), sizeof file)) &&
                       fd.close() == 0 && rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) unlink(temporary.c_str());
}

}  // namespace platform::llama
