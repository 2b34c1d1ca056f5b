// The few EXIF facts the image headers report, read from IFD0 of a TIFF structure.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

struct ExifFacts {
  std::optional<std::int64_t> orientation;     // as stored, unchecked
  std::optional<double> xResolution;
  std::optional<double> yResolution;
  std::optional<std::int64_t> resolutionUnit;  // 1 none, 2 inch, 3 centimetre
  // Dots per inch from the resolution and its unit (inch when no unit is stored);
  // nothing for unit 1 or an unknown unit.
  std::optional<double> dpi(const std::optional<double>& resolution) const;
};

// tiff starts at the byte-order mark ("II*\0" or "MM\0*"). Malformed data yields the
// facts read before the fault.
ExifFacts parseExif(std::span<const std::uint8_t> tiff);

}  // namespace platform
