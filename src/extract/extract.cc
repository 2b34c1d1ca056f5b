/*
 * Checks a request to read text from a file, then passes the file to the PDF or the image reader
 * according to its extension. The checks run from cheap to costly: request, file type, size,
 * extension. A file that is turned down still gets an "ok" reply with the source "none", and all
 * replies built here share the same nine keys. One start mark is handed through to the readers and
 * the reply builders, so "seconds" is measured from the same moment.
 */
#include "extract/extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "frame/fail.h"
#include "frame/numbers.h"

namespace {

// Uses the steady clock, so a change of the system time cannot bend the result.
double secondsSince(StartMark began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view word) {
  // Compares exactly, so the word must already be in lower case, as pathExtension returns it.
  return std::find(set.begin(), set.end(), word) != set.end();
}

Json optionalText(std::optional<std::string_view> value) {
  return value ? Json(std::string(*value)) : Json(nullptr);
}

}  // namespace

// Calls in extractReply give either a reason or a limit and leave the other null: the reason says
// why the file cannot be read, the limit names the ceiling it broke.
Json none(std::optional<std::string_view> reason, std::optional<std::string_view> limit, std::int64_t pages,
          StartMark began) {
  return Json{{"ok", true},           {"source", "none"},     {"engine", nullptr},
              {"text", ""},           {"pages", pages},       {"pages_read", 0},
              {"seconds", secondsSince(began)}, {"limit", optionalText(limit)}, {"reason", optionalText(reason)}};
}

Json textReply(std::string_view source, std::string_view engine, std::string text, std::int64_t pages,
               std::int64_t pagesRead, StartMark began) {
  return Json{{"ok", true},
              {"source", std::string(source)},
              {"engine", std::string(engine)},
              {"text", std::move(text)},
              {"pages", pages},
              {"pages_read", pagesRead},
              {"seconds", secondsSince(began)},
              {"limit", nullptr},
              {"reason", nullptr}};
}

// Looks for the dot in the last path component only: "/a.b/Scan.PDF" gives "pdf", while
// "/a.b/scan" gives an empty text instead of "b/scan". A name ending in a dot gives an empty text
// too.
std::string pathExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    // Lowers ASCII letters only, independent of the locale; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

Json extractReply(const Json& request) {
  const auto path = request.find("path");
  // The lines below dereference path, so they count on fail() not returning.
  if (path == request.end() || !path->is_string() || path->get_ref<const std::string&>().empty())
    fail("extract requires a path", "usage");

  // Each ceiling falls back to its default when positiveInteger yields no value.
  const std::int64_t maxBytes = positiveInteger(request, "max_bytes").value_or(defaultMaxBytes);
  const std::int64_t maxPages = positiveInteger(request, "max_pages").value_or(defaultMaxPages);
  const std::int64_t maxChars = positiveInteger(request, "max_chars").value_or(defaultMaxChars);
  const std::int64_t maxPixels = positiveInteger(request, "max_pixels").value_or(defaultMaxPixels);

  const StartMark began = std::chrono::steady_clock::now();
  FileAddress address{path->get<std::string>()};

  // The entry itself: a link is examined, never followed. Nothing is opened before the
  // size has passed.
  struct stat attributes;
  if (lstat(address.path.c_str(), &attributes) != 0) return none("unreadable", std::nullopt, 0, began);
  // lstat reports a link's own type, so a symbolic link ends here as "unsupported", like a
  // directory.
  if (!S_ISREG(attributes.st_mode)) return none("unsupported", std::nullopt, 0, began);
  // A size equal to the ceiling passes: with the default, 33554432 bytes go on and 33554433 are
  // refused.
  if (attributes.st_size > maxBytes) return none(std::nullopt, "bytes", 0, began);
  // Device, inode and size record which entry passed the checks, since the path alone could later
  // name another.
  address.device = attributes.st_dev;
  address.inode = attributes.st_ino;
  address.size = attributes.st_size;

  // The extension alone picks the reader; the contents are not looked at here.
  const std::string extension = pathExtension(address.path);
  if (contains(pdfExtensions, extension)) return extractPdf(address, maxPages, maxChars, maxPixels, began);
  if (contains(imageExtensions, extension)) return extractImage(address, maxChars, maxPixels, began);
  return none("unsupported", std::nullopt, 0, began);
}
