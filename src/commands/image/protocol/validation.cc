/*
 * Turns the untyped JSON of a request into checked values, or throws an ImageHelperError that the
 * dispatcher makes into a reply. validateEnvelope covers the members common to the commands; the
 * other functions each take one member and are called by the command that needs it. Objects go
 * through requireExactKeys first, so a misspelt key is reported instead of ignored. The functions
 * keep no state, but the order in which a caller uses them decides which fault is reported first.
 */
#include "commands/image/protocol/validation.h"

#include "base/json_fields.h"
#include "commands/image/core/image_error.h"

namespace commands {

using base::member;

namespace {

// An empty list gives an empty string, so an error can read "unknown= missing=c".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

bool isHex(char c, bool lowercaseOnly) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowercaseOnly && c >= 'A' && c <= 'F');
}

// The message joins both names, as in "expected_input_identity.inode must be an unsigned integer".
std::uint64_t identityMember(const char* name, const Json& identity, const std::string& key) {
  if (auto value = base::exactUnsigned(base::member(identity, name))) return *value;
  throw ImageHelperError::request(key + "." + name + " must be an unsigned integer");
}

}  // namespace

bool isUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hyphens of 8-4-4-4-12 fall at indexes 8, 13, 18 and 23; the other 32 places must be
    // hexadecimal digits.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHex(text[i], false)) return false;
  }
  return true;
}

void validateEnvelope(const Json& request) {
  const Json* version = member(request, "protocol_version");
  if (base::truncatedInteger(version) != 1) throw ImageHelperError::request("protocol_version must be 1");
  const Json* id = member(request, "request_id");
  if (!id || !id->is_string() || !isUUID(id->get<std::string>()))
    throw ImageHelperError::request("request_id must be a UUID");
  const Json* profile = member(request, "profile");
  // Any known profile name passes here. Whether it fits the output path is settled later by
  // requireProfilePair.
  if (!profile || !profile->is_string() || !profileNamed(profile->get_ref<const std::string&>()))
    throw ImageHelperError::request("unsupported image profile");
}

// Compares in both directions, so one message reports all differences. An object with "device" and
// "node", checked against "device" and "inode", gives "unknown=node missing=inode".
void requireExactKeys(const Json& object, const std::set<std::string>& keys) {
  std::vector<std::string> unknown;
  std::vector<std::string> missing;
  for (const auto& [key, value] : object.items()) {
    if (!keys.count(key)) unknown.push_back(key);
  }
  for (const auto& key : keys) {
    if (!object.contains(key)) missing.push_back(key);
  }
  if (unknown.empty() && missing.empty()) return;
  // Both lists come out of sorted containers, so they are in code-point order.
  throw ImageHelperError::request("request fields differ; unknown=" + joined(unknown) + " missing=" + joined(missing));
}

std::string absolutePath(const Json& object, const std::string& key) {
  const Json* value = member(object, key);
  // Builds the exception without throwing it; each caller writes the throw, so the compiler sees
  // that the path ends there.
  auto refuse = [&] { return ImageHelperError::request(key + " must be an absolute normalized path"); };
  if (!value || !value->is_string()) throw refuse();
  const std::string& path = value->get_ref<const std::string&>();
  if (path.empty() || path[0] != '/') throw refuse();
  // The root has to leave here, because the trailing-slash test below would refuse it.
  if (path == "/") return path;
  // A JSON string can hold a NUL, at which a C file call would stop reading and so open a
  // different path from the one checked.
  if (path.find('\0') != std::string::npos || path.back() == '/') throw refuse();
  std::size_t start = 1;
  // Walks the components between slashes. In "/a//b" the first is "a"; the next search starts at
  // index 3, finds a slash there, and the empty component is refused. The last component ends at
  // size(), which puts start past the end and stops the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view component(path.data() + start, end - start);
    if (component.empty() || component == "." || component == "..") throw refuse();
    start = end + 1;
  }
  return path;
}

CreatedIdentity expectedIdentity(const Json& request, const std::string& key) {
  const Json* identity = member(request, key);
  if (!identity || !identity->is_object()) throw ImageHelperError::request(key + " must be an identity object");
  requireExactKeys(*identity, {"device", "inode"});
  const std::uint64_t device = identityMember("device", *identity, key);
  const std::uint64_t inode = identityMember("inode", *identity, key);
  return CreatedIdentity{device, inode};
}

// Only lowercase is taken because inspectImageMembers compares the digest as plain text, where a
// different case would count as a mismatch.
std::string sha256String(const Json& request, const std::string& key) {
  const Json* value = member(request, key);
  auto refuse = [&] { return ImageHelperError::request(key + " must be a lowercase SHA-256 digest"); };
  if (!value || !value->is_string()) throw refuse();
  const std::string& digest = value->get_ref<const std::string&>();
  if (digest.size() != 64) throw refuse();
  for (char c : digest) {
    if (!isHex(c, true)) throw refuse();
  }
  return digest;
}

std::int64_t positiveRequestInteger(const Json& object, const std::string& key, std::int64_t maximum) {
  const Json* value = member(object, key);
  auto refuse = [&] {
    return ImageHelperError::request(key + " must be a positive integer no greater than " + std::to_string(maximum));
  };
  const auto number = base::exactInteger(value);
  // A missing value or one of the wrong type gives no number, and the range test then includes
  // both 1 and maximum.
  if (!number || *number < 1 || *number > maximum) throw refuse();
  return *number;
}

// Memory left after the input and output buffers sets the pixel budget. With 104857600 bytes for
// each and 512 MB of memory, 536870912 - 209715200 = 327155712 bytes remain; divided by 24 that
// allows 13631488 pixels, even if max_pixels asks for more.
ImageLimits imageLimits(const Json& request) {
  const Json* limits = member(request, "limits");
  if (!limits || !limits->is_object()) throw ImageHelperError::request("limits must be an object");
  requireExactKeys(*limits, {"max_input_bytes", "max_output_bytes", "max_pixels", "max_memory_mb"});
  const auto input = static_cast<std::uint64_t>(positiveRequestInteger(*limits, "max_input_bytes", maxInputBytesLimit));
  const auto output = static_cast<std::uint64_t>(positiveRequestInteger(*limits, "max_output_bytes", maxOutputBytesLimit));
  const auto pixels = positiveRequestInteger(*limits, "max_pixels", maxPixelsLimit);
  const auto megabytes = static_cast<std::uint64_t>(positiveRequestInteger(*limits, "max_memory_mb", maxMemoryMegabytesLimit));
  // Megabytes become bytes; the largest accepted value, 16384, gives 17179869184, so 64 bits are
  // needed.
  const std::uint64_t memory = megabytes << 20;
  // The values are unsigned, so the min stops the subtraction from wrapping to a huge budget when
  // the buffers exceed the memory. The budget is then 0 and the request is refused below.
  const std::uint64_t budget = memory - std::min(memory, input + output);
  if (budget < bytesPerPixelBudget) throw ImageHelperError::limit(Limit::memory);
  const auto budgetPixels = static_cast<std::int64_t>(budget / bytesPerPixelBudget);
  return ImageLimits{static_cast<std::int64_t>(input), static_cast<std::int64_t>(output),
                     std::min(budgetPixels, pixels)};
}

// Looks at this one member and ignores the rest of the request, so it can be used before
// validation.
std::optional<std::int64_t> imageMemoryLimit(const Json& request) {
  const Json* limits = member(request, "limits");
  if (!limits || !limits->is_object()) return std::nullopt;
  try {
    return positiveRequestInteger(*limits, "max_memory_mb", maxMemoryMegabytesLimit);
  } catch (const ImageHelperError&) {
    return std::nullopt;
  }
}

// A malformed entry refuses the whole batch, whereas a file that fails the probe later costs only
// its own item.
std::vector<ProbeItem> probeItems(const Json& request) {
  const Json* items = member(request, "items");
  if (!items || !items->is_array() || items->empty() || items->size() > probeItemLimit)
    throw ImageHelperError::request("items must be an array of 1 to " + std::to_string(probeItemLimit) + " entries");
  std::vector<ProbeItem> out;
  out.reserve(items->size());
  for (const Json& entry : *items) {
    if (!entry.is_object()) throw ImageHelperError::request("each item must be an object");
    requireExactKeys(entry, {"path", "to"});
    std::string path = absolutePath(entry, "path");
    const Json& to = entry.at("to");
    const ConversionProfile& profile =
        profileForOutput(to.is_string() ? to.get_ref<const std::string&>() : std::string_view());
    // The item holds a pointer to the profile, not a copy, so the profile must outlive it.
    out.push_back(ProbeItem{std::move(path), &profile});
  }
  return out;
}

const ConversionProfile& profileForOutput(std::string_view outputFormat) {
  if (const ConversionProfile* profile = profileWriting(outputFormat)) return *profile;
  throw ImageHelperError::request("unsupported image format pair");
}

}  // namespace commands
