#include "commands/extract/extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/json_fields.h"
#include "base/path.h"
#include "commands/extract/readers.h"
#include "platform/sandbox.h"
#include "platform/supervised.h"

namespace commands {

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

Json readPdf(const FileAddress& address, const ExtractLimits& limits, const ExtractFacilities& facilities,
             StartMark began) {
  auto file = openChecked(address);
  if (!file) return none("unreadable", std::nullopt, 0, began);
  // The document is opened from the descriptor, not the path. Being declared after file, it is
  // destroyed first, while the descriptor is still open.
  auto document = facilities.openPdf(file->get());
  if (!document) return none("unreadable", std::nullopt, 0, began);
  return extractPdf(*document, limits, facilities, began);
}

Json readImage(const FileAddress& address, const ExtractLimits& limits, const ExtractFacilities& facilities,
               StartMark began) {
  // A decoder that crashes on the image makes it unreadable, as one frame.
  platform::noteToSupervisor(1);
  auto file = openChecked(address);
  if (!file) return none("unreadable", std::nullopt, 1, began);
  auto bytes = readWhole(*file, address.size);
  if (!bytes) return none("unreadable", std::nullopt, 1, began);
  return extractImage(*bytes, limits, facilities, began);
}

enum class Reader { none, pdf, image };

// The reader the path's extension names.
Reader readerFor(const std::string& path) {
  const std::string extension = base::asciiLowercase(base::pathExtension(path));
  if (contains(pdfExtensions, extension)) return Reader::pdf;
  if (contains(imageExtensions, extension)) return Reader::image;
  return Reader::none;
}

// A file one of the readers takes, once its entry has passed the checks.
struct ToRead {
  FileAddress address;
  bool pdf;  // else an image
};

std::optional<std::string> requestedPath(const Json& request) {
  const Json* path = base::member(request, "path");
  if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) return std::nullopt;
  return path->get<std::string>();
}

std::int64_t maxBytes(const Json& request) {
  return base::positiveInteger(request, "max_bytes").value_or(defaultMaxBytes);
}

// What the path's entry and extension decide, no byte of the file read: the reply, or
// the file a reader must read.
std::variant<Json, ToRead> examineEntry(const std::string& path, std::int64_t maxBytes, StartMark began) {
  FileAddress address{path};
  // The system would read such a path only up to the NUL, while the extension is taken
  // from all of it: no file can be named so.
  if (address.path.find('\0') != std::string::npos) return none("unreadable", std::nullopt, 0, began);
  // The entry itself: a link is examined, never followed. Nothing is opened before the
  // size has passed.
  struct stat attributes;
  if (lstat(address.path.c_str(), &attributes) != 0) return none("unreadable", std::nullopt, 0, began);
  if (!S_ISREG(attributes.st_mode)) return none("unsupported", std::nullopt, 0, began);
  if (attributes.st_size > maxBytes) return none(std::nullopt, "bytes", 0, began);
  address.device = attributes.st_dev;
  address.inode = attributes.st_ino;
  address.size = attributes.st_size;

  const Reader reader = readerFor(address.path);
  if (reader == Reader::none) return none("unsupported", std::nullopt, 0, began);
  return ToRead{std::move(address), reader == Reader::pdf};
}

}  // namespace

Json extractLostReply(const platform::SupervisedEnd& end) {
  return none("unreadable", std::nullopt, end.note, end.started);
}

std::variant<Json, ExtractUsageFailure> extractReply(const Json& request, const ExtractFacilities& facilities) {
  const std::optional<std::string> path = requestedPath(request);
  if (!path) return ExtractUsageFailure{"extract requires a path"};
  const ExtractLimits limits{base::positiveInteger(request, "max_pages").value_or(defaultMaxPages),
                             base::positiveInteger(request, "max_chars").value_or(defaultMaxChars),
                             base::positiveInteger(request, "max_pixels").value_or(defaultMaxPixels)};

  // The reader's libraries are judged before confinement, where the verdict an earlier
  // run remembered on them can be read; the reader then loads those same files.
  if (const Reader reader = readerFor(*path); reader != Reader::none) facilities.checkReaderFiles(reader == Reader::pdf);
  // Confined before the clock starts: the time reported is the extraction's alone.
  platform::enterSandbox({.readFiles = {*path}});
  const StartMark began = std::chrono::steady_clock::now();
  auto entry = examineEntry(*path, maxBytes(request), began);
  if (auto* reply = std::get_if<Json>(&entry)) return std::move(*reply);
  const ToRead& file = std::get<ToRead>(entry);
  return file.pdf ? readPdf(file.address, limits, facilities, began) : readImage(file.address, limits, facilities, began);
}

std::optional<std::variant<Json, ExtractUsageFailure>> extractReplyUnread(const Json& request) {
  const std::optional<std::string> path = requestedPath(request);
  if (!path) return ExtractUsageFailure{"extract requires a path"};
  auto entry = examineEntry(*path, maxBytes(request), std::chrono::steady_clock::now());
  if (auto* reply = std::get_if<Json>(&entry)) return std::move(*reply);
  return std::nullopt;
}

}  // namespace commands
