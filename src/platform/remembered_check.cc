#include "platform/remembered_check.h"

#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "platform/system.h"

namespace platform {

namespace {

constexpr const char* tag = "korvane-installed-check/1";
constexpr const char* folderName = "/installed-checks";
constexpr std::size_t maxEntryBytes = 64 * 1024;

struct Noted {
  std::string path;
  std::string identity;  // "-" when nothing is there
  std::int64_t changed;  // nanoseconds since the epoch; 0 when nothing is there
};

std::vector<Noted>* noting = nullptr;

std::string identityOf(const struct stat& status) {
  // Formatted by hand: a run compares some forty of these, and printf costs more than the stat.
  std::string text;
  text.reserve(96);
  const auto put = [&text](auto value, int base = 10, std::size_t width = 0) {
    char digits[24];
    const std::size_t length = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value, base).ptr - digits);
    if (length < width) text.append(width - length, '0');
    text.append(digits, length);
  };
  put(static_cast<std::uintmax_t>(status.st_dev));
  text += ' ';
  put(static_cast<std::uintmax_t>(status.st_ino));
  text += ' ';
  put(static_cast<unsigned>(status.st_mode), 8);
  text += ' ';
  put(static_cast<std::intmax_t>(status.st_size));
  for (const timespec& time : {status.st_mtim, status.st_ctim}) {
    text += ' ';
    put(static_cast<std::intmax_t>(time.tv_sec));
    text += '.';
    put(time.tv_nsec, 10, 9);
  }
  return text;
}

Noted notedNow(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return {path, "-", 0};
  return {path, identityOf(status), status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec};
}

void note(std::vector<Noted>& into, Noted noted) {
  for (const Noted& earlier : into)
    if (earlier.path == noted.path) return;  // the first look is the one the answer rests on
  into.push_back(std::move(noted));
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

// Sixteen lower-case hex digits, zero-padded, without the cost of printf.
std::string hex16(std::uint64_t value) {
  std::string text(16, '0');
  for (std::size_t i = 16; i-- > 0; value >>= 4) text[i] = "0123456789abcdef"[value & 15];
  return text;
}

// The key with everything else the answer rests on: the executable, the libraries the
// process holds (the loader takes those by name, unsearched), where it searches.
std::string fullKey(const std::string& key) {
  std::string full = std::string(tag) + " " + executableBuildId() + " " + key + "\nloaded";
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        *static_cast<std::string*>(out) += std::string(" ") + (info->dlpi_name ? info->dlpi_name : "");
        return 0;
      },
      &full);
  const char* libraryPath = std::getenv("LD_LIBRARY_PATH");
  full += getauxval(AT_SECURE) ? "\nsecure" : std::string("\nlibrary path ") + (libraryPath ? libraryPath : "-");
  return full;
}

// An entry: the key, one line per path noted ("path\tidentity"), and a checksum line.
std::string entryText(const std::string& key, const std::vector<Noted>& noted) {
  std::string text = key + "\n";
  for (const Noted& n : noted) text += n.path + "\t" + n.identity + "\n";
  return text + hex16(fnv1a(text)) + "\n";
}

// Whether the entry in file is for key and every path it lists names what it did; what
// it lists, in noted.
bool stillHolds(const std::string& file, const std::string& key, std::vector<Noted>& noted) {
  // Only a regular file is read: a FIFO or a device put there must not hang the check.
  const base::UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status;
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // Sized by the file, so that no more memory than it holds is touched.
  const base::ReadAll read = base::readAll(fd.get(), maxEntryBytes, static_cast<std::size_t>(status.st_size) + 1);
  if (read.status != base::ReadAll::Status::ok) return false;
  const std::string_view text(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
  // The key, then the lines, then the checksum of all before it.
  if (text.size() < key.size() + 18 || text.substr(0, key.size()) != key || text[key.size()] != '\n') return false;
  const std::string_view body = text.substr(0, text.size() - 17);
  if (text.substr(body.size()) != hex16(fnv1a(body)) + "\n") return false;
  std::string_view lines = body.substr(key.size() + 1);
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n'), tab = lines.find('\t');
    if (end == std::string_view::npos || tab > end) return false;
    Noted now = notedNow(std::string(lines.substr(0, tab)));
    if (now.identity != lines.substr(tab + 1, end - tab - 1)) return false;
    noted.push_back(std::move(now));
    lines.remove_prefix(end + 1);
  }
  return true;
}

// Best effort: a cache that cannot be written only costs the next run its time.
void remember(const std::string& folder, const std::string& file, const std::string& text) {
  mkdir(folder.c_str(), 0700);
  std::string temporary = file + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool written = base::writeAll(fd, text);
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temporary.c_str(), file.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace

void noteLookedAt(const std::string& path) {
  if (noting) note(*noting, notedNow(path));
}

void noteRead(const std::string& path, int fd) {
  struct stat status;
  if (!noting) return;
  if (fstat(fd, &status) != 0) {
    note(*noting, {path, "?", 0});  // never written down: the answer is not remembered
    return;
  }
  note(*noting, {path, identityOf(status), status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec});
}

bool rememberedCheck(const std::string& key, const std::function<bool()>& check, std::int64_t settledNanoseconds) {
  std::vector<Noted>* const outer = noting;
  const std::string full = fullKey(key);
  // Checked once a run: an answer holds for the rest of it.
  static std::map<std::string, std::pair<bool, std::vector<Noted>>> answered;
  if (const auto known = answered.find(full); known != answered.end()) {
    if (outer)
      for (const Noted& n : known->second.second) note(*outer, n);
    return known->second.first;
  }
  const std::string cache = helperCacheDirectory();
  // Without a build ID nothing names the executable the answer came from.
  const bool usable = !cache.empty() && !executableBuildId().empty();
  const std::string folder = cache + folderName;
  // Named by the caller's key alone, so that a new build or another library path replaces
  // the entry: one file per check and module, however often the helper changes.
  const std::string file = folder + "/" + hex16(fnv1a(key));
  std::vector<Noted> noted;
  bool answer = usable && stillHolds(file, full, noted);
  if (!answer) {
    noted.clear();
    noting = &noted;
    answer = check();
    noting = outer;
    timespec now;
    if (answer && usable && clock_gettime(CLOCK_REALTIME, &now) == 0) {
      const std::int64_t settledBefore = now.tv_sec * 1'000'000'000LL + now.tv_nsec - settledNanoseconds;
      bool writable = true;
      for (const Noted& n : noted)
        writable = writable && n.path.find_first_of("\t\n") == std::string::npos && n.identity != "?" &&
                   n.changed <= settledBefore;
      if (writable) remember(folder, file, entryText(full, noted));
    }
  }
  // A check inside another: the outer answer rests on all this one looked at too.
  if (outer)
    for (const Noted& n : noted) note(*outer, n);
  answered.emplace(full, std::pair(answer, std::move(noted)));
  return answer;
}

}  // namespace platform
