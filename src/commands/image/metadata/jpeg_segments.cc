/*
 * Reads the ICC profile and density of a JPEG and writes both into a newly encoded one. Reading
 * walks the header segments up to the scan, collects the profile chunks by number and joins them
 * only when the set is complete. Writing puts the density and profile segments right after the
 * start marker, then copies what the encoder produced, less the metadata they replace. Faults in a
 * source are thrown as unreadable, unsupported or limit failures, faults in the encoder's result
 * as output failures.
 */
#include "commands/image/metadata/jpeg_segments.h"

#include <cmath>
#include <map>

#include "base/endian.h"
#include "commands/image/core/image_error.h"
#include "platform/image/image_source.h"

namespace commands {

namespace {

constexpr std::uint8_t iccIdentifier[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr std::uint8_t mpfIdentifier[4] = {'M', 'P', 'F', 0};
// The 12 identifier bytes, then one byte for the chunk's number and one for the total.
constexpr std::size_t iccHeaderBytes = 14;

bool startsWith(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  if (bytes.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (bytes[i] != prefix[i]) return false;
  return true;
}

// Does no bounds check of its own: the caller makes sure that at + 1 is inside data.
std::size_t read16(std::span<const std::uint8_t> data, std::size_t at) { return base::bigEndian16(&data[at]); }

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Keeps the low 16 bits only, high byte first: 300 becomes 0x01 0x2C. Callers must pass at most
// 65535.
void put16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The member under key of an object, or null when value is no object or lacks it.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The integer value a property number stands for is 1 (a fraction is cut, as the
// platform's number objects do).
bool isUnitOne(const Json* unit) {
  if (unit == nullptr) return false;
  if (unit->is_number_unsigned()) return unit->get<std::uint64_t>() == 1;
  if (unit->is_number_integer()) return unit->get<std::int64_t>() == 1;
  if (unit->is_number_float()) {
    const double value = unit->get<double>();
    // The range stands for cutting the fraction: 1.7 counts as 1, while 0.9 and 2.0 do not.
    return value >= 1.0 && value < 2.0;
  }
  return false;
}

std::uint64_t wholeDPI(const Json* value) {
  const std::optional<double> dpi = finitePositiveDouble(value);
  // A missing value is refused here as well. The range is tested before rounding, so 0.6 is
  // refused although it would round to 1, and the result always fits the 16-bit JFIF field.
  if (!dpi || *dpi < 1.0 || *dpi > 65535.0) throw ImageHelperError::unsupported("unrepresentable_density");
  return static_cast<std::uint64_t>(std::round(*dpi));
}

void checkDensityValue(const Rational& value) {
  // The fraction must already be whole: 300/1 passes, but 600/2 is refused although it is equal.
  if (value.denominator != 1 || value.numerator == 0 || value.numerator > 65535)
    throw ImageHelperError::output("JPEG density must be whole DPI in 1..65535");
}

}  // namespace

std::optional<Bytes> jpegICCProfile(std::span<const std::uint8_t> data) {
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) throw ImageHelperError::unreadable("invalid JPEG header");

  // Keyed by chunk number, so chunks may come in any order. The spans point into data, and nothing
  // is copied until the whole set has been checked.
  std::map<std::uint8_t, std::span<const std::uint8_t>> chunks;
  std::uint8_t declaredTotal = 0;
  bool accepted = false;
  std::size_t position = 2;
  while (position + 1 < data.size()) {
    if (data[position] != 0xFF) throw ImageHelperError::unreadable("invalid JPEG marker");
    while (position < data.size() && data[position] == 0xFF) ++position;
    // Only fill bytes were left, so the walk ends without an error.
    if (position == data.size()) break;
    const std::uint8_t code = data[position];
    const std::size_t next = position + 1;
    // These markers (TEM, the restart markers and a repeated start marker) stand alone, with no
    // length field to read.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
      position = next;
      continue;
    }
    // The end marker or the start of a scan closes the header; entropy-coded data follows a scan
    // header and cannot be walked as segments.
    if (code == 0xD9 || code == 0xDA) break;
    if (data.size() - position < 3) throw ImageHelperError::unreadable("truncated JPEG segment");
    const std::size_t length = read16(data, position + 1);
    // The length counts its own two bytes, hence the minimum of 2. With the code at 10 and a
    // length of 16, the payload is the 14 bytes from 13 to 26 and the next marker is looked for at
    // 27.
    if (length < 2 || length > data.size() - next) throw ImageHelperError::unreadable("invalid JPEG segment length");
    const std::size_t end = next + length;
    if (code == 0xE2) {
      const std::span<const std::uint8_t> payload = data.subspan(position + 3, length - 2);
      if (startsWith(payload, mpfIdentifier)) throw ImageHelperError::unsupported("Holds several images.");
      if (payload.size() >= iccHeaderBytes && startsWith(payload, iccIdentifier)) {
        const std::uint8_t sequence = payload[12];
        const std::uint8_t total = payload[13];
        // Chunks are numbered from 1, so zero is malformed in either field.
        if (sequence == 0 || total == 0 || sequence > total) throw ImageHelperError::unsupported("malformed_icc");
        if (accepted && total != declaredTotal) throw ImageHelperError::unsupported("malformed_icc");
        declaredTotal = total;
        // emplace does not replace an existing entry, so a repeated number shows up as a failed
        // insertion.
        if (!chunks.emplace(sequence, payload.subspan(iccHeaderBytes)).second)
          throw ImageHelperError::unsupported("malformed_icc");
        accepted = true;
      }
    }
    position = end;
  }

  if (!accepted) return std::nullopt;
  // Numbers are distinct and lie in 1..total, so a matching count means that no chunk is missing.
  if (chunks.size() != declaredTotal) throw ImageHelperError::unsupported("malformed_icc");
  // Sum first so an oversized profile is refused before it is copied.
  std::size_t size = 0;
  // The counter is wider than a byte: with a total of 255, an 8-bit one would wrap to 0 and the
  // loop would not end.
  for (unsigned sequence = 1; sequence <= declaredTotal; ++sequence) {
    auto found = chunks.find(static_cast<std::uint8_t>(sequence));
    if (found == chunks.end()) throw ImageHelperError::unsupported("malformed_icc");
    size += found->second.size();
  }
  if (size > maxICCProfileBytes) throw ImageHelperError::limit(Limit::iccBytes);
  Bytes profile;
  profile.reserve(size);
  for (unsigned sequence = 1; sequence <= declaredTotal; ++sequence)
    append(profile, chunks.at(static_cast<std::uint8_t>(sequence)));
  return profile;
}

std::optional<double> finitePositiveDouble(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number) || !(number > 0.0)) return std::nullopt;
  return number;
}

std::optional<Density> jpegDensity(const Json& properties) {
  namespace property = platform::property;
  const Json* horizontal = nullptr;
  const Json* vertical = nullptr;
  const Json* jfif = member(properties, property::jfifDictionary);
  // JFIF unit 1 means dots per inch. With another unit the JFIF numbers are no DPI, so the general
  // DPI properties are read instead.
  if (jfif != nullptr && jfif->is_object() && !jfif->empty() && isUnitOne(member(*jfif, property::jfifDensityUnit))) {
    horizontal = member(*jfif, property::jfifXDensity);
    vertical = member(*jfif, property::jfifYDensity);
  } else {
    horizontal = member(properties, property::dpiWidth);
    vertical = member(properties, property::dpiHeight);
  }
  // Only when both axes are missing is there no density; with just one missing, wholeDPI throws.
  if (horizontal == nullptr && vertical == nullptr) return std::nullopt;
  const std::uint64_t x = wholeDPI(horizontal);
  const std::uint64_t y = wholeDPI(vertical);
  return Density{{x, 1}, {y, 1}};
}

Bytes jpegWithICC(std::span<const std::uint8_t> encoded, std::span<const std::uint8_t> icc,
                  const std::optional<Density>& density, std::int64_t maxBytes) {
  if (encoded.size() < 2 || encoded[0] != 0xFF || encoded[1] != 0xD8 || icc.empty() || icc.size() > maxICCProfileBytes)
    throw ImageHelperError::output("invalid JPEG or ICC profile");

  Bytes result(encoded.begin(), encoded.begin() + 2);
  if (density) {
    checkDensityValue(density->x);
    checkDensityValue(density->y);
    // The length 0x10 is 16: two for itself, five for the name, two for the version, one for the
    // unit (1, dots per inch), four for the densities and two for the thumbnail size.
    const std::uint8_t jfif[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x02, 0x01};
    append(result, jfif);
    put16(result, density->x.numerator);
    put16(result, density->y.numerator);
    // Thumbnail width and height of zero: no thumbnail data follows.
    result.push_back(0);
    result.push_back(0);
  }

  // Rounds up, so one byte more than a full chunk makes two chunks.
  const std::size_t count = (icc.size() + maxICCChunkBytes - 1) / maxICCChunkBytes;
  // Number and total are one byte each in the segment, so 255 chunks is the most the format can
  // express.
  if (count > 255) throw ImageHelperError::limit(Limit::iccBytes);
  result.reserve(encoded.size() + icc.size() + count * (4 + iccHeaderBytes) + 18);
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::uint8_t> piece = icc.subspan(i * maxICCChunkBytes).first(
        std::min(maxICCChunkBytes, icc.size() - i * maxICCChunkBytes));
    result.push_back(0xFF);
    result.push_back(0xE2);
    // The length covers itself and the ICC header but not the marker: a piece of 100 bytes gives
    // 116.
    put16(result, 2 + iccHeaderBytes + piece.size());
    append(result, iccIdentifier);
    result.push_back(static_cast<std::uint8_t>(i + 1));
    result.push_back(static_cast<std::uint8_t>(count));
    append(result, piece);
  }

  // Encoder output carries no fill bytes or standalone markers before SOS, so every
  // marker here is taken to head a segment with a length.
  std::size_t offset = 2;
  for (;;) {
    // Cannot wrap, as the length check below keeps offset within encoded. Running out of segments
    // before a scan also ends here.
    if (encoded.size() - offset < 4) throw ImageHelperError::output("incomplete encoded JPEG");
    if (encoded[offset] != 0xFF) throw ImageHelperError::output("invalid encoded JPEG marker");
    const std::uint8_t code = encoded[offset + 1];
    // From the first scan on, everything is copied as it stands, the end marker included.
    if (code == 0xDA) {
      append(result, encoded.subspan(offset));
      break;
    }
    const std::size_t length = read16(encoded, offset + 2);
    if (length < 2 || length > encoded.size() - offset - 2) throw ImageHelperError::output("invalid encoded JPEG segment");
    const std::size_t end = offset + 2 + length;
    // APP0 is kept only if no density was written above, so there are never two JFIF headers.
    // Codes above 0xDF, the other APPn segments and comments among them, are dropped; tables and
    // frame headers lie below and are kept.
    const bool copied = code == 0xE0 ? !density : code <= 0xDF;
    if (copied) append(result, encoded.subspan(offset, end - offset));
    offset = end;
  }

  // The sign is tested first, since a negative limit cast to unsigned would let any size through.
  if (maxBytes < 0 || result.size() > static_cast<std::uint64_t>(maxBytes)) throw ImageHelperError::limit(Limit::outputBytes);
  return result;
}

}  // namespace commands
