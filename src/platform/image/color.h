// Colour management: profiles from ICC bytes, the fixed sRGB profile, and transforms
// of 8-bit pixels into sRGB. Backed by the colour module, loaded on first use; when it
// is absent every operation reports "unavailable" (null / nothing / false).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Nothing when colour management can be used; else what is missing, in words for the
// person who installed the helper ("korvane-color.so cannot be loaded"). Loads the
// module.
std::optional<std::string> missingColorManagement();
// The same judged from the module's files without loading it (module.h), for an
// availability answer.
std::optional<std::string> missingColorManagementFiles();

// The sRGB profile bytes, identical on every run and machine with the same module.
std::optional<std::span<const std::uint8_t>> srgbProfileBytes();

// A deterministic RGB profile for nclx primaries/transfer codes, or nothing for a pair
// it cannot state (HDR transfers among them; KorvaneColorTable::nclxProfile has the rule).
std::optional<std::vector<std::uint8_t>> nclxProfileBytes(int primaries, int transfer);

class ColorProfile {
 public:
  // Nothing when the bytes do not make a profile (or no colour module).
  static std::unique_ptr<ColorProfile> fromICC(std::span<const std::uint8_t> icc);
  ~ColorProfile();
  ColorProfile(const ColorProfile&) = delete;
  ColorProfile& operator=(const ColorProfile&) = delete;

  // 1 gray, 3 RGB, 4 CMYK, 0 anything else.
  int components() const;
  void* handle() const { return handle_; }

 private:
  explicit ColorProfile(void* handle) : handle_(handle) {}
  void* handle_;
};

// Pixels of `profile` (1 or 3 components) to sRGB RGB triplets. Thread-safe once made.
class SRGBTransform {
 public:
  static std::unique_ptr<SRGBTransform> create(const ColorProfile& profile, int components);
  ~SRGBTransform();
  SRGBTransform(const SRGBTransform&) = delete;
  SRGBTransform& operator=(const SRGBTransform&) = delete;

  // in: pixels * components bytes; out: pixels * 3 bytes.
  void apply(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) const;

 private:
  explicit SRGBTransform(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace platform
