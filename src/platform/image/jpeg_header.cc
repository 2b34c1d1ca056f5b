// JPEG header reading: markers up to the first scan, plus the headers of the
// secondary images an MPF index points to (to recognise gain maps).
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/endian.h"
#include "platform/image/container_header.h"
#include "platform/image/exif.h"

namespace platform {

namespace {

constexpr std::uint8_t markerSOI = 0xD8;
constexpr std::uint8_t markerEOI = 0xD9;
constexpr std::uint8_t markerSOS = 0xDA;
constexpr std::uint8_t markerTEM = 0x01;
constexpr std::uint8_t markerAPP0 = 0xE0;
constexpr std::uint8_t markerAPP1 = 0xE1;
constexpr std::uint8_t markerAPP2 = 0xE2;
// Real files carry a few dozen segments before the scan; more is a hostile file.
constexpr int maxSegments = 4096;
// Secondary images are inspected through this many bytes of their header.
constexpr std::size_t secondaryHeaderBytes = 65536;
constexpr std::size_t maxMpfEntries = 64;

// The lengths are spelled out because a string_view built from the bare literal would stop at the
// first NUL, and the NULs are part of the identifiers.
constexpr std::string_view jfifId{"JFIF\0", 5};
constexpr std::string_view exifId{"Exif\0\0", 6};
constexpr std::string_view xmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view mpfId{"MPF\0", 4};
constexpr std::string_view isoGainMapId{"urn:iso:std:iso:ts:21496:-1\0", 28};

// C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) lie inside the SOF range but
// start no frame.
bool isSOF(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool startsWith(std::span<const std::uint8_t> body, std::string_view id) {
  return body.size() >= id.size() && std::memcmp(body.data(), id.data(), id.size()) == 0;
}

bool contains(std::span<const std::uint8_t> body, std::string_view needle) {
  auto text = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
  return text.find(needle) != std::string_view::npos;
}

// One APPn/SOF segment: marker and body (without the length field).
struct Segment {
  std::uint8_t marker;
  std::vector<std::uint8_t> body;
};

// Offset of the next marker code from `at` on, found as libjpeg finds it: any bytes
// before a 0xFF are skipped, then fill 0xFF bytes, and a 0xFF 0x00 pair is no marker.
// Nothing when the data ends first.
std::optional<std::uint64_t> nextMarkerCode(const ByteReader& reader, std::uint64_t at, std::uint64_t end) {
  // Nearly every marker stands right where the last segment ended.
  std::uint8_t chunk[512];
  if (at + 2 <= end && reader.readAt(at, chunk, 2) && chunk[0] == 0xFF && chunk[1] != 0xFF && chunk[1] != 0x00)
    return at + 1;
  bool afterFF = false;
  while (at < end) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, end - at));
    if (!reader.readAt(at, chunk, length)) return std::nullopt;
    for (std::size_t i = 0; i < length; ++i) {
      if (chunk[i] == 0xFF) {
        afterFF = true;
      } else if (afterFF && chunk[i] != 0x00) {
        return at + i;
      } else {
        afterFF = false;
      }
    }
    at += length;
  }
  return std::nullopt;
}

// Walks the segments before the first scan, handing the interesting ones to visit.
// Returns false when the walk stopped on malformed or truncated data.
template <typename Visit>
bool walkSegments(const ByteReader& reader, std::uint64_t start, std::uint64_t end, Visit visit) {
  std::uint8_t head[2];
  if (!reader.readAt(start, head, 2) || head[0] != 0xFF || head[1] != markerSOI) return false;
  std::uint64_t at = start + 2;
  for (int segments = 0; segments < maxSegments; ++segments) {
    const std::optional<std::uint64_t> code = nextMarkerCode(reader, at, end);
    if (!code) return false;
    std::uint8_t marker;
    if (!reader.readAt(*code, &marker, 1)) return false;
    if (marker == markerSOI || marker == markerTEM || (marker >= 0xD0 && marker <= 0xD7)) {
      at = *code + 1;
      continue;
    }
    if (marker == markerEOI || marker == markerSOS) return true;
    if (*code + 3 > end || !reader.readAt(*code + 1, head, 2)) return false;
    const std::uint16_t length = base::bigEndian16(head);
    if (length < 2 || *code + 1 + length > end) return false;
    if (visit(marker, *code + 3, static_cast<std::size_t>(length - 2)) == false) return true;
    at = *code + 1 + length;
  }
  return false;
}

// Gain maps and other auxiliary images travel as MPF secondaries marked in their XMP.
enum class Secondary { image, gainMap, auxiliary };

// Starts from a plain image and upgrades it as marks turn up. isoGainMap is only ever set here, so
// the caller must clear it first. The result of the walk is ignored: a header cut off by the byte
// limit is judged by the segments read until then.
Secondary classifySecondary(const ByteReader& reader, std::uint64_t offset, bool& isoGainMap) {
  Secondary kind = Secondary::image;
  const std::uint64_t end = std::min(reader.size(), offset + secondaryHeaderBytes);
  walkSegments(reader, offset, end, [&](std::uint8_t marker, std::uint64_t body, std::size_t length) {
    if (marker != markerAPP1 && marker != markerAPP2) return true;
    auto bytes = reader.readUpTo(body, length);
    if (marker == markerAPP2 && startsWith(bytes, isoGainMapId)) {
      isoGainMap = true;
      kind = Secondary::gainMap;
    } else if (marker == markerAPP1 && startsWith(bytes, xmpId)) {
      if (contains(bytes, "http://ns.adobe.com/hdr-gain-map/1.0/") ||
          contains(bytes, "urn:com:apple:photo:2020:aux:hdrgainmap") ||
          contains(bytes, "http://ns.apple.com/HDRGainMap/1.0/")) {
        // A gain map mark overrides an auxiliary one, while the branch below never downgrades a
        // gain map, so segment order does not matter.
        kind = Secondary::gainMap;
      } else if (kind == Secondary::image && contains(bytes, "AuxiliaryImageType")) {
        kind = Secondary::auxiliary;
      }
    }
    // Goes on even after a match, because an ISO gain map segment may follow the XMP one.
    return true;
  });
  return kind;
}

// Offsets of the secondary images of an MPF index (relative offsets made absolute).
std::vector<std::uint64_t> mpfSecondaries(std::span<const std::uint8_t> body, std::uint64_t tiffStart) {
  std::vector<std::uint64_t> out;
  // The caller has already matched mpfId, so the body is long enough for this subspan.
  const auto tiff = TiffView::open(body.subspan(mpfId.size()));
  if (!tiff) return out;
  tiff->forEachIfd0Entry([&](std::size_t entry) {
    if (tiff->u16(entry) != 0xB002) return;  // MPEntry: 16 bytes per image
    const std::size_t bytes = tiff->u32(entry + 4);
    const std::size_t at = tiff->u32(entry + 8);
    // A 48-byte value holds three records; record 0 is the primary image, so the loop reads those
    // at at + 16 and at + 32.
    const std::size_t images = std::min(bytes / 16, maxMpfEntries);
    for (std::size_t image = 1; image < images; ++image) {
      const std::size_t record = at + 16 * image;
      if (!tiff->has(record, 16)) break;
      const std::uint32_t offset = tiff->u32(record + 8);
      if (offset != 0) out.push_back(tiffStart + offset);
    }
  });
  return out;
}

}  // namespace

// Gathers facts from the primary image's segments, then classifies the MPF secondaries. The walk's
// result is ignored, so what was found before a break still counts. Without a frame header the
// properties stay unset, but count and auxiliary are still filled in.
ContainerHeader readJpegHeader(const ByteReader& reader) {
  ContainerHeader header;
  header.container = Container::jpeg;
  header.count = 1;
  Json properties = Json::object();
  ExifFacts exif;
  bool haveExif = false;
  bool haveFrame = false;
  bool haveJfif = false;
  std::vector<std::uint64_t> secondaries;

  walkSegments(reader, 0, reader.size(), [&](std::uint8_t marker, std::uint64_t body, std::size_t length) {
    if (isSOF(marker)) {
      // Six bytes cover depth, height, width and component count, in that order; a shorter frame
      // ends the walk with haveFrame still false.
      auto frame = reader.readUpTo(body, std::min<std::size_t>(length, 6));
      if (frame.size() < 6) return false;
      properties[property::depth] = frame[0];
      properties[property::pixelHeight] = base::bigEndian16(&frame[1]);
      properties[property::pixelWidth] = base::bigEndian16(&frame[3]);
      const int components = frame[5];
      if (components == 1) properties[property::colorModel] = property::colorModelGray;
      // YCbCr and Adobe RGB both decode to RGB; four components are CMYK or YCCK.
      if (components == 3) properties[property::colorModel] = property::colorModelRGB;
      if (components == 4) properties[property::colorModel] = "CMYK";
      haveFrame = true;
      return false;  // nothing after the frame header matters to the header facts
    }
    if (marker == markerAPP0 && !haveJfif) {
      auto bytes = reader.readUpTo(body, std::min<std::size_t>(length, 14));
      // Twelve bytes reach the end of the Y density: identifier 0 to 4, version 5 and 6, unit 7, X
      // at 8, Y at 10.
      if (bytes.size() >= 12 && startsWith(bytes, jfifId)) {
        haveJfif = true;
        properties[property::jfifDictionary] = Json{{property::jfifDensityUnit, bytes[7]},
                                                    {property::jfifXDensity, base::bigEndian16(&bytes[8])},
                                                    {property::jfifYDensity, base::bigEndian16(&bytes[10])}};
      }
    } else if (marker == markerAPP1 && !haveExif) {
      auto bytes = reader.readUpTo(body, length);
      // XMP also travels in APP1, so haveExif is set only on a match and an XMP segment coming
      // first does not hide the Exif one.
      if (startsWith(bytes, exifId)) {
        haveExif = true;
        exif = parseExif(std::span(bytes).subspan(exifId.size()));
      }
    } else if (marker == markerAPP2) {
      auto bytes = reader.readUpTo(body, length);
      if (startsWith(bytes, isoGainMapId)) header.auxiliary.add(Auxiliary::isoGainMap);
      // MPF offsets count from the TIFF header right after the identifier, hence body + 4 as their
      // base. A later index is read only while no offsets have been found.
      if (startsWith(bytes, mpfId) && secondaries.empty()) secondaries = mpfSecondaries(bytes, body + mpfId.size());
    }
    return true;
  });

  for (std::uint64_t offset : secondaries) {
    bool isoGainMap = false;
    switch (classifySecondary(reader, offset, isoGainMap)) {
      case Secondary::gainMap:
        header.auxiliary.add(Auxiliary::hdrGainMap);
        break;
      case Secondary::auxiliary:
        // Neither counted as an image nor reported.
        break;
      case Secondary::image:
        header.count += 1;
        break;
    }
    if (isoGainMap) header.auxiliary.add(Auxiliary::isoGainMap);
  }
  if (!haveFrame) return header;

  if (exif.orientation) properties[property::orientation] = *exif.orientation;
  std::optional<double> dpiX, dpiY;
  // Points into properties, and is last read before the dpi keys are added below.
  const Json* jfif = haveJfif ? &properties[property::jfifDictionary] : nullptr;
  const int unit = jfif ? (*jfif)[property::jfifDensityUnit].get<int>() : 0;
  if (unit == 1 || unit == 2) {
    // Unit 2 is dots per centimetre: 118 becomes 299.72 dpi. Unit 0 gives only an aspect ratio, so
    // the Exif resolution is used then, as it is without JFIF.
    const double scale = unit == 2 ? 2.54 : 1.0;
    dpiX = (*jfif)[property::jfifXDensity].get<double>() * scale;
    dpiY = (*jfif)[property::jfifYDensity].get<double>() * scale;
  } else {
    dpiX = exif.dpi(exif.xResolution);
    dpiY = exif.dpi(exif.yResolution);
  }
  if (dpiX) properties[property::dpiWidth] = *dpiX;
  if (dpiY) properties[property::dpiHeight] = *dpiY;
  header.properties = std::move(properties);
  return header;
}

}  // namespace platform
