/*
 * Reads a few facts from the first directory of a TIFF structure in either byte order.
 * TiffView::open settles the byte order once, and u16 and u32 follow it from then on. parseExif
 * walks the IFD0 entries, and each entry that fits sets one optional fact; dpi later turns a
 * resolution and its unit into dots per inch.
 */
#include "platform/image/exif.h"

#include "base/endian.h"

namespace platform {

namespace {

constexpr std::uint16_t tagOrientation = 0x0112;
constexpr std::uint16_t tagXResolution = 0x011A;
constexpr std::uint16_t tagYResolution = 0x011B;
constexpr std::uint16_t tagResolutionUnit = 0x0128;
constexpr std::uint16_t typeShort = 3;
constexpr std::uint16_t typeLong = 4;
constexpr std::uint16_t typeRational = 5;

}  // namespace

std::optional<TiffView> TiffView::open(std::span<const std::uint8_t> tiff) {
  // Eight bytes hold the byte order, the 42 and the IFD0 offset, so forEachIfd0Entry can read that
  // offset unchecked.
  if (tiff.size() < 8) return std::nullopt;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return std::nullopt;
  }
  TiffView view(tiff, little);
  if (view.u16(2) != 42) return std::nullopt;
  return view;
}

std::uint16_t TiffView::u16(std::size_t at) const {
  return little_ ? base::littleEndian16(&bytes_[at]) : base::bigEndian16(&bytes_[at]);
}

std::uint32_t TiffView::u32(std::size_t at) const {
  return little_ ? base::littleEndian32(&bytes_[at]) : base::bigEndian32(&bytes_[at]);
}

std::optional<double> ExifFacts::dpi(const std::optional<double>& resolution) const {
  if (!resolution) return std::nullopt;
  const std::int64_t unit = resolutionUnit.value_or(2);
  if (unit == 2) return *resolution;
  // Dots per centimetre become dots per inch: 100 gives 254.
  if (unit == 3) return *resolution * 2.54;
  return std::nullopt;
}

ExifFacts parseExif(std::span<const std::uint8_t> tiff) {
  ExifFacts facts;
  const auto view = TiffView::open(tiff);
  if (!view) return facts;
  view->forEachIfd0Entry([&](std::size_t entry) {
    const std::uint16_t tag = view->u16(entry);
    const std::uint16_t type = view->u16(entry + 2);
    if (view->u32(entry + 4) != 1) return;
    auto integer = [&]() -> std::optional<std::int64_t> {
      // A SHORT sits in the first two bytes of the four-byte value field, in both byte orders.
      if (type == typeShort) return view->u16(entry + 8);
      if (type == typeLong) return view->u32(entry + 8);
      return std::nullopt;
    };
    auto rational = [&]() -> std::optional<double> {
      if (type != typeRational) return std::nullopt;
      // A rational takes eight bytes, too many for the entry, so the field holds its offset from
      // the start of the TIFF bytes.
      const std::size_t at = view->u32(entry + 8);
      if (!view->has(at, 8)) return std::nullopt;
      const std::uint32_t denominator = view->u32(at + 4);
      if (denominator == 0) return std::nullopt;
      return static_cast<double>(view->u32(at)) / denominator;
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
  });
  return facts;
}

}  // namespace platform
