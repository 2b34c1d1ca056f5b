/*
 * Reads orientation and resolution from the first directory of a TIFF structure, in either byte
 * order. parseExif checks the 8-byte header, follows its offset to the directory and walks the
 * 12-byte entries, filling an ExifFacts. TiffView does the byte-order work but leaves range checks
 * to its caller, so has must come before u16 or u32 on any new offset. ExifFacts::dpi later
 * combines a resolution with the stored unit.
 */
#include "platform/exif.h"

namespace platform {

namespace {

constexpr std::uint16_t tagOrientation = 0x0112;
constexpr std::uint16_t tagXResolution = 0x011A;
constexpr std::uint16_t tagYResolution = 0x011B;
constexpr std::uint16_t tagResolutionUnit = 0x0128;
constexpr std::uint16_t typeShort = 3;
constexpr std::uint16_t typeLong = 4;
constexpr std::uint16_t typeRational = 5;

class TiffView {
 public:
  TiffView(std::span<const std::uint8_t> bytes, bool little) : bytes_(bytes), little_(little) {}
  bool has(std::size_t offset, std::size_t length) const {
    // Compares by subtraction because offset + length could wrap around. With 20 bytes, offset 14
    // and length 8 fail, as only 6 bytes remain.
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::uint16_t u16(std::size_t at) const {
    // The bytes 01 12 read as 0x0112 in big-endian order and as 0x1201 in little-endian order.
    return little_ ? static_cast<std::uint16_t>(bytes_[at] | bytes_[at + 1] << 8)
                   : static_cast<std::uint16_t>(bytes_[at] << 8 | bytes_[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const {
    return little_ ? static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16
                   : static_cast<std::uint32_t>(u16(at)) << 16 | u16(at + 2);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool little_;
};

}  // namespace

std::optional<double> ExifFacts::dpi(const std::optional<double>& resolution) const {
  if (!resolution) return std::nullopt;
  const std::int64_t unit = resolutionUnit.value_or(2);
  if (unit == 2) return *resolution;
  // Dots per centimetre to dots per inch: 100 becomes 254.
  if (unit == 3) return *resolution * 2.54;
  return std::nullopt;
}

ExifFacts parseExif(std::span<const std::uint8_t> tiff) {
  ExifFacts facts;
  if (tiff.size() < 8) return facts;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return facts;
  }
  TiffView view(tiff, little);
  if (view.u16(2) != 42) return facts;
  const std::size_t ifd = view.u32(4);
  if (!view.has(ifd, 2)) return facts;
  const std::size_t entries = view.u16(ifd);
  for (std::size_t i = 0; i < entries; ++i) {
    // The entries follow a 2-byte count: for a directory at offset 8, entry 1 starts at 8 + 2 + 12
    // = 22.
    const std::size_t entry = ifd + 2 + 12 * i;
    // The stored count may promise more entries than the data holds; the walk then ends and keeps
    // what it has found.
    if (!view.has(entry, 12)) break;
    const std::uint16_t tag = view.u16(entry);
    const std::uint16_t type = view.u16(entry + 2);
    const std::uint32_t count = view.u32(entry + 4);
    if (count != 1) continue;
    auto integer = [&]() -> std::optional<std::int64_t> {
      // A value of up to 4 bytes sits in the entry itself, and a short fills the first 2 of them
      // in both byte orders.
      if (type == typeShort) return view.u16(entry + 8);
      if (type == typeLong) return view.u32(entry + 8);
      return std::nullopt;
    };
    auto rational = [&]() -> std::optional<double> {
      if (type != typeRational) return std::nullopt;
      // A rational takes 8 bytes and does not fit, so the entry holds its offset from the start of
      // the TIFF data. That offset comes from the file and needs its own range check.
      const std::size_t at = view.u32(entry + 8);
      if (!view.has(at, 8)) return std::nullopt;
      const std::uint32_t denominator = view.u32(at + 4);
      if (denominator == 0) return std::nullopt;
      return static_cast<double>(view.u32(at)) / denominator;
    };
    switch (tag) {
      case tagOrientation:
        facts.orientation = integer();
        break;
      case tagXResolution:
        facts.xResolution = rational();
        break;
      case tagYResolution:
        facts.yResolution = rational();
        break;
      case tagResolutionUnit:
        facts.resolutionUnit = integer();
        break;
      default:
        break;
    }
  }
  return facts;
}

}  // namespace platform
