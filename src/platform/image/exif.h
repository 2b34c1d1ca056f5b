// TIFF structures inside image files (EXIF in JPEG, PNG and HEIC; the MPF index of
// JPEG), and the few EXIF facts the image headers report, read from IFD0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// A TIFF structure over bytes that start at its byte-order mark. Reads past the end are
// the caller's to rule out with has().
class TiffView {
 public:
  // Nothing unless the bytes start with "II" or "MM" followed by 42 in that order.
  static std::optional<TiffView> open(std::span<const std::uint8_t> tiff);

  bool has(std::size_t offset, std::size_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::uint16_t u16(std::size_t at) const;
  std::uint32_t u32(std::size_t at) const;

  // Calls visit(entryOffset) for each 12-byte entry of IFD0, in order, up to the first
  // that does not fit in the bytes.
  template <typename Visit>
  void forEachIfd0Entry(Visit visit) const {
    const std::size_t ifd = u32(4);
    if (!has(ifd, 2)) return;
    const std::size_t entries = u16(ifd);
    for (std::size_t i = 0; i < entries; ++i) {
      const std::size_t entry = ifd + 2 + 12 * i;
      if (!has(entry, 12)) return;
      visit(entry);
    }
  }

 private:
  TiffView(std::span<const std::uint8_t> bytes, bool little) : bytes_(bytes), little_(little) {}
  std::span<const std::uint8_t> bytes_;
  bool little_;
};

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
// facts read before the fault; only single-valued entries count.
ExifFacts parseExif(std::span<const std::uint8_t> tiff);

}  // namespace platform
