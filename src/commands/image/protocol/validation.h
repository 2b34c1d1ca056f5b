// Validation of image requests: each check returns its typed value or throws
// ImageHelperError (nearly always the `request` case naming the offending key).
// Pure: nothing here touches a file.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "commands/image/core/facts.h"
#include "commands/image/core/profiles.h"

namespace commands {

inline constexpr std::size_t probeItemLimit = 5000;

inline constexpr std::int64_t maxInputBytesLimit = 536870912;
inline constexpr std::int64_t maxOutputBytesLimit = 1073741824;
inline constexpr std::int64_t maxPixelsLimit = 100000000;
inline constexpr std::int64_t maxMemoryMegabytesLimit = 16384;
// Memory reserved per pixel when the pixel budget is derived from the memory limit.
inline constexpr std::uint64_t bytesPerPixelBudget = 24;

struct ProbeItem {
  std::string path;
  const ConversionProfile* profile;  // the one its "to" names; the file is its source
};

// "protocol_version" is 1, "request_id" a UUID, "profile" the name of a conversion profile.
void validateEnvelope(const Json& request);

// The object's key set equals keys, or "request fields differ; unknown=a,b missing=c".
void requireExactKeys(const Json& object, const std::set<std::string>& keys);

// An absolute, normalized path: no empty, "." or ".." component, no trailing "/",
// no NUL byte. Returned exactly as given.
std::string absolutePath(const Json& object, const std::string& key);

CreatedIdentity expectedIdentity(const Json& request, const std::string& key);

// 64 lowercase hexadecimal digits.
std::string sha256String(const Json& request, const std::string& key);

// A whole JSON number (not a boolean) from 1 to maximum.
std::int64_t positiveRequestInteger(const Json& object, const std::string& key, std::int64_t maximum);

// The limits object, with maxPixels capped by the memory budget (24 bytes per pixel).
ImageLimits imageLimits(const Json& request);

// "limits"."max_memory_mb" when it is acceptable, else nothing. Never throws.
std::optional<std::int64_t> imageMemoryLimit(const Json& request);

std::vector<ProbeItem> probeItems(const Json& request);

// The profile writing that output extension (or probe item's "to"); anything else is refused.
const ConversionProfile& profileForOutput(std::string_view outputFormat);

// The canonical 8-4-4-4-12 hexadecimal form, either case.
bool isUUID(const std::string& text);

}  // namespace commands
