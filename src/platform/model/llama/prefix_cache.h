// Evaluated prompt prefixes kept between runs: one file per prefix in a folder of their
// own, the runtime's saved state followed by a trailer that names the entry's key and
// checks every byte before it. The key is the caller's: whatever changes the state's
// numbers. Entries are written by temporary file and rename, read only from regular
// files, and a damaged or foreign one is no entry (the next store replaces it). The
// folder is held under a bound: the least recently used entries go first. Every failure
// is only a miss or an entry not kept. Nothing prints; one thread at a time per object.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace platform::llama {

// The name with which the batches verdicts kept in the same folder begin (batch_verdict.h);
// their temporary files add a '.' and six characters, and are swept as the entries' are.
inline constexpr std::string_view batchVerdictStem = "batches-";

// The checksum of the entries: a fast 64-bit hash, for damage, not for adversaries.
std::uint64_t entryChecksum(const void* bytes, std::size_t length, std::uint64_t seed = 0);

class PrefixCache {
 public:
  // directory: created when missing (its parents too); boundBytes: the most all entries
  // together may take.
  PrefixCache(std::string directory, std::uint64_t boundBytes);

  struct Entry {
    base::UniqueFd file;        // the entry file, open for reading
    std::uint64_t stateBytes;   // the saved state: the file's first stateBytes bytes
  };

  // The entry for key, checked whole, and marked used now. Nothing when there is none,
  // or it is not a regular file, or its trailer or bytes do not check.
  std::optional<Entry> find(std::string_view key) const;

  // Keeps a new entry for key: writeState writes the state through the descriptor of an
  // empty temporary file in the folder (false: failed), the trailer follows, and the file
  // replaces any entry for key. Then the least recently used entries go until the folder
  // is within the bound. An entry that alone would pass the bound (expectedBytes: the
  // state's size as the runtime announces it) is not written at all.
  bool store(std::string_view key, std::uint64_t expectedBytes, const std::function<bool(int fd)>& writeState) const;

  // The entry file's name for key (within the folder).
  static std::string fileName(std::string_view key);

 private:
  void evict() const;

  std::string directory_;
  std::uint64_t boundBytes_;
};

}  // namespace platform::llama
