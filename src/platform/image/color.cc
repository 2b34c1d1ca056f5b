/*
 * Reaches colour management through a table of C functions taken from a separately loaded module,
 * so callers see optionals, spans and owning pointers instead of raw handles. colorTable loads
 * that table on first use, and the functions that need the module's code go through it. An ICC
 * profile is opened with ColorProfile::fromICC, then passed to SRGBTransform::create, whose result
 * converts pixels with apply. When the module is absent, the profile lookups and fromICC return
 * nothing.
 */
#include "platform/image/color.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/image/color/color_module.h"
#include "platform/module.h"

namespace platform {

namespace {

const KorvaneColorTable* colorTable() {
  // A static local is initialised once even under concurrent first calls; a null result is kept
  // too, so a failed load is not retried.
  static const KorvaneColorTable* table =
      loadModuleTable<KorvaneColorTable>(KORVANE_COLOR_MODULE_FILE, KORVANE_COLOR_TABLE_VERSION);
  return table;
}

}  // namespace

std::optional<std::string> missingColorManagement() {
  if (colorTable()) return std::nullopt;
  return std::string(KORVANE_COLOR_MODULE_FILE) + " cannot be loaded";
}

std::optional<std::string> missingColorManagementFiles() {
  if (installedModule(KORVANE_COLOR_MODULE_FILE)) return std::nullopt;
  return std::string(KORVANE_COLOR_MODULE_FILE) + " cannot be loaded";
}

std::optional<std::span<const std::uint8_t>> srgbProfileBytes() {
  const KorvaneColorTable* table = colorTable();
  if (!table) return std::nullopt;
  std::size_t size = 0;
  const std::uint8_t* bytes = table->srgbProfile(&size);
  if (!bytes || size == 0) return std::nullopt;
  // The span borrows the module's memory: nothing is copied or freed here.
  return std::span<const std::uint8_t>(bytes, size);
}

std::optional<std::vector<std::uint8_t>> nclxProfileBytes(int primaries, int transfer) {
  const KorvaneColorTable* table = colorTable();
  if (!table) return std::nullopt;
  // Built once per pair: probing thousands of photos asks for the same few again and
  // again, and building one costs more than reading a header. Only pairs that make a
  // profile are kept, so the codes of hostile files cannot grow the map.
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::vector<std::uint8_t>> built;
  {
    // The lock ends before the build, so a slow build does not hold up other lookups. Two threads
    // may then build the same pair; emplace keeps the first entry.
    const std::lock_guard<std::mutex> lock(mutex);
    if (auto found = built.find({primaries, transfer}); found != built.end()) return found->second;
  }
  std::size_t size = 0;
  std::uint8_t* bytes = table->nclxProfile(primaries, transfer, &size);
  if (!bytes) return std::nullopt;
  std::vector<std::uint8_t> out(bytes, bytes + size);
  // The module allocated these bytes, so its own function releases them once copied.
  table->freeBytes(bytes);
  const std::lock_guard<std::mutex> lock(mutex);
  built.emplace(std::pair(primaries, transfer), out);
  return out;
}

std::unique_ptr<ColorProfile> ColorProfile::fromICC(std::span<const std::uint8_t> icc) {
  const KorvaneColorTable* table = colorTable();
  if (!table || icc.empty()) return nullptr;
  void* handle = table->openProfile(icc.data(), icc.size());
  if (!handle) return nullptr;
  return std::unique_ptr<ColorProfile>(new ColorProfile(handle));
}

// No null check is needed: a handle exists only after fromICC found the table.
ColorProfile::~ColorProfile() { colorTable()->closeProfile(handle_); }

int ColorProfile::components() const { return colorTable()->profileComponents(handle_); }

std::unique_ptr<SRGBTransform> SRGBTransform::create(const ColorProfile& profile, int components) {
  void* handle = colorTable()->createTransform(profile.handle(), components);
  if (!handle) return nullptr;
  return std::unique_ptr<SRGBTransform>(new SRGBTransform(handle));
}

SRGBTransform::~SRGBTransform() { colorTable()->deleteTransform(handle_); }

void SRGBTransform::apply(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) const {
  colorTable()->transformPixels(handle_, in, out, pixels);
}

}  // namespace platform
