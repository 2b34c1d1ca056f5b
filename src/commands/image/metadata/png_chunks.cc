/*
 * Reads the ICC profile out of PNG bytes and puts a given one into freshly encoded PNG bytes,
 * stepping through the chunk list by offset in both cases. Reading inflates the iCCP body into a
 * bounded buffer. Writing deflates the profile, wraps it in a chunk with its own CRC and inserts
 * it right after IHDR, while the chunks around it are copied or dropped. A separate calculation
 * turns a DPI value into the exact fraction a PNG can express. Nothing is kept between calls.
 */
#include "commands/image/metadata/png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "base/endian.h"
#include "commands/image/core/image_error.h"
#include "commands/image/metadata/jpeg_segments.h"

namespace commands {

using platform::pngSignature;

namespace {

constexpr std::size_t chunkOverhead = 12;  // length, type and CRC fields

// The size is tested first because std::equal reads as many bytes from data as the signature has.
bool hasSignature(std::span<const std::uint8_t> data) {
  return data.size() >= sizeof pngSignature && std::equal(std::begin(pngSignature), std::end(pngSignature), data.begin());
}

// Compares the four type bytes, which follow the 4-byte length. There is no bounds check here:
// callers must already have shown that chunkOverhead bytes are left at offset.
bool typeIs(std::span<const std::uint8_t> data, std::size_t offset, const char (&type)[5]) {
  for (std::size_t i = 0; i < 4; ++i)
    if (data[offset + 4 + i] != static_cast<std::uint8_t>(type[i])) return false;
  return true;
}

// Appends the most significant byte first, as PNG stores integers: 0x00000102 becomes 00 00 01 02.
void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The chunk type, profile name, its terminator and the compression method in front
// of the zlib stream.
constexpr std::uint8_t iccpHeader[] = {'i', 'C', 'C', 'P', 'I', 'C', 'C', ' ', 'P', 'r',
                                       'o', 'f', 'i', 'l', 'e', 0,   0};

Bytes iccpChunk(std::span<const std::uint8_t> icc) {
  const Bytes compressed = zlibCompress(icc);
  Bytes chunk;
  chunk.reserve(4 + sizeof iccpHeader + compressed.size() + 4);
  // The length field leaves out the chunk type, hence the minus 4. The header array has 17 bytes,
  // so a 500-byte stream gives 13 + 500 = 513.
  put32(chunk, static_cast<std::uint32_t>(sizeof iccpHeader - 4 + compressed.size()));
  append(chunk, iccpHeader);
  append(chunk, compressed);
  // The CRC covers type and data but not the length field, so the first 4 bytes are skipped. It is
  // computed before put32 appends to the same vector.
  put32(chunk, pngCRC32(std::span<const std::uint8_t>(chunk).subspan(4)));
  return chunk;
}

}  // namespace

std::uint32_t pngLength(std::span<const std::uint8_t> data, std::size_t offset) {
  // Testing offset against the size first keeps the unsigned subtraction from wrapping around.
  if (offset > data.size() || data.size() - offset < 4) throw ImageHelperError::unreadable("truncated PNG chunk length");
  return base::bigEndian32(&data[offset]);
}

Bytes zlibDecompress(std::span<const std::uint8_t> data, std::size_t maximum) {
  if (data.empty() || maximum == 0) throw ImageHelperError::unreadable("cannot inflate the zlib stream");
  // Left uninitialised so only the pages the stream fills are touched; the result is
  // copied out at its exact size rather than keeping the whole buffer's capacity.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[maximum]);
  // Goes in as the buffer's capacity and comes back as the number of bytes inflated.
  uLongf produced = maximum;
  const int status = uncompress(buffer.get(), &produced, data.data(), data.size());
  // A stream that needs more than maximum bytes does not end in Z_OK, so an oversized profile is
  // an error and never a cut-off result.
  if (status != Z_OK || produced == 0 || produced > maximum)
    throw ImageHelperError::unreadable("cannot inflate the zlib stream");
  return Bytes(buffer.get(), buffer.get() + produced);
}

std::optional<Bytes> pngICCProfile(std::span<const std::uint8_t> data) {
  if (!hasSignature(data)) throw ImageHelperError::unreadable("invalid PNG signature");
  std::optional<Bytes> profile;
  std::size_t offset = sizeof pngSignature;
  // The walk does not stop at IEND: it runs to the last byte, so whatever follows IEND must parse
  // as chunks too.
  while (offset < data.size()) {
    if (data.size() - offset < chunkOverhead) throw ImageHelperError::unreadable("truncated PNG");
    const std::size_t length = pngLength(data, offset);
    // The overhead is known to fit from the check above, so this subtraction cannot wrap. The
    // length from the file is compared before it is added to anything.
    if (length > data.size() - offset - chunkOverhead) throw ImageHelperError::unreadable("invalid PNG chunk");
    if (typeIs(data, offset, "iCCP")) {
      if (profile) throw ImageHelperError::unsupported("multiple_icc_profiles");
      const std::span<const std::uint8_t> body = data.subspan(offset + 8, length);
      const auto nameEnd = std::find(body.begin(), body.end(), 0);
      const std::size_t nameLength = static_cast<std::size_t>(nameEnd - body.begin());
      // The body is a name, a zero byte, the compression method (0 is the one accepted) and the
      // stream. For the name "ICC Profile" nameLength is 11, the method is at index 12 and the
      // stream starts at 13. The order of the tests keeps the last index in range. A body ending
      // right after the method passes here, but its empty stream is refused by zlibDecompress.
      if (nameEnd == body.end() || nameLength == 0 || nameLength + 1 == body.size() || body[nameLength + 1] != 0)
        throw ImageHelperError::unsupported("malformed_icc");
      try {
        profile = zlibDecompress(body.subspan(nameLength + 2), maxICCProfileBytes);
      } catch (const ImageHelperError&) {
        throw ImageHelperError::unsupported("malformed_icc");
      }
    }
    offset += chunkOverhead + length;
  }
  return profile;
}

Rational pngRepresentableDPI(double dpi) {
  // Pixels per metre times 127 must stay inside 64 bits; no container field gets near.
  constexpr std::uint64_t largestPixelsPerMetre = std::numeric_limits<std::uint64_t>::max() / 127;
  // An inch is 0.0254 m, so pixels per metre times 127/5000 is the DPI. For 72 DPI, 2834.6 rounds
  // to 2835, and 2835 * 127 / 5000 reduces by 5 to 72009/1000, or 72.009 DPI.
  const double rounded = std::round(dpi / 0.0254);
  // The negated comparisons also catch NaN. They must come before the cast, which is undefined for
  // a double outside the integer's range.
  if (!(rounded >= 0.0) || !(rounded < 0x1p64)) throw ImageHelperError::unsupported("unrepresentable_density");
  const auto pixelsPerMetre = static_cast<std::uint64_t>(rounded);
  if (pixelsPerMetre > largestPixelsPerMetre) throw ImageHelperError::unsupported("unrepresentable_density");
  const std::uint64_t numerator = pixelsPerMetre * 127;
  // Euclid's algorithm leaves the greatest common divisor in a. Starting from 5000 keeps it
  // nonzero: for a numerator of 0 the loop is skipped and the result is 0/1.
  std::uint64_t a = 5000;
  std::uint64_t b = numerator;
  while (b != 0) {
    const std::uint64_t rest = a % b;
    a = b;
    b = rest;
  }
  return {numerator / a, 5000 / a};
}

Bytes zlibCompress(std::span<const std::uint8_t> data) {
  // compressBound gives the worst case, so one compress2 call has enough room. That call then sets
  // size to the real length, to which the buffer is trimmed.
  uLongf size = compressBound(data.size());
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), data.size(), 9) != Z_OK)
    throw ImageHelperError::output("cannot compress the ICC profile");
  out.resize(size);
  return out;
}

std::uint32_t pngCRC32(std::span<const std::uint8_t> data) {
  // crc32 takes a 32-bit length; longer inputs go through in pieces.
  uLong crc = crc32(0, nullptr, 0);
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t piece = std::min<std::size_t>(data.size() - offset, 1u << 30);
    // The running value goes back in, so the pieces give the same CRC as a single pass.
    crc = crc32(crc, data.data() + offset, static_cast<uInt>(piece));
    offset += piece;
  }
  return static_cast<std::uint32_t>(crc);
}

Bytes pngWithICC(std::span<const std::uint8_t> encoded, std::span<const std::uint8_t> icc, std::int64_t maxBytes) {
  // An empty profile would be written as a stream our own reader refuses.
  if (icc.empty() || icc.size() > maxICCProfileBytes) throw ImageHelperError::output("invalid PNG or ICC profile");
  const Bytes iccp = iccpChunk(icc);
  if (!hasSignature(encoded)) throw ImageHelperError::output("ImageIO returned an invalid PNG signature");

  Bytes result(encoded.begin(), encoded.begin() + sizeof pngSignature);
  result.reserve(encoded.size() + iccp.size());
  bool placed = false;
  std::size_t offset = sizeof pngSignature;
  while (offset < encoded.size()) {
    if (encoded.size() - offset < chunkOverhead) throw ImageHelperError::output("ImageIO returned a truncated PNG");
    const std::size_t length = pngLength(encoded, offset);
    if (length > encoded.size() - offset - chunkOverhead)
      throw ImageHelperError::output("ImageIO returned an invalid PNG chunk");
    const std::size_t end = offset + chunkOverhead + length;
    const std::uint8_t first = encoded[offset + 4];
    // An uppercase first letter marks a critical chunk, such as IHDR, PLTE, IDAT or IEND.
    // Ancillary chunks are dropped, including any iCCP from the encoder, which would otherwise
    // make a second profile. pHYs is the exception because it carries the density.
    if ((first >= 'A' && first <= 'Z') || typeIs(encoded, offset, "pHYs"))
      append(result, encoded.subspan(offset, end - offset));
    // One profile only: a second IHDR must not bring a second iCCP.
    if (typeIs(encoded, offset, "IHDR") && !placed) {
      append(result, iccp);
      placed = true;
    }
    offset = end;
  }
  // The limit applies to the finished file, profile included. A negative maxBytes is caught before
  // the cast, which would turn it into a huge limit.
  if (!placed || maxBytes < 0 || result.size() > static_cast<std::uint64_t>(maxBytes))
    throw ImageHelperError::limit(Limit::outputBytes);
  return result;
}

}  // namespace commands
