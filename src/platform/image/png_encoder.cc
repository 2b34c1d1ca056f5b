// PNG writing by hand: rows filtered, then deflated in independent row bands on the
// CPU's threads and joined into one zlib stream, so output bytes depend on neither
// timing nor the number of threads. The deflate module (ISA-L) does the bands, zlib
// where the module cannot be loaded: PNG can always be written, so availability never
// has to load the module to answer.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "platform/image/container.h"
#include "platform/image/deflate/deflate_module.h"
#include "platform/image/image_encoder.h"
#include "platform/module.h"
#include "platform/parallel.h"
#include "platform/system.h"

namespace platform {

namespace {

// Rows per independently deflated band; fixed so the bytes never depend on threads.
constexpr std::size_t bandRows = 256;
// One IDAT up to the largest chunk PNG allows, so a reader can inflate the stream in
// place without joining pieces first.
constexpr std::size_t maxIdatBytes = 0x7FFFFFFF;

const KorvaneDeflateTable* deflateTable() {
  static const KorvaneDeflateTable* table =
      loadModuleTable<KorvaneDeflateTable>(KORVANE_DEFLATE_MODULE_FILE, KORVANE_DEFLATE_TABLE_VERSION);
  return table;
}

std::uint32_t chunkCrc(const std::uint8_t* typeAndData, std::size_t length) {
  return libdeflate_crc32(0, typeAndData, length);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t length) {
  put32(out, static_cast<std::uint32_t>(length));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  if (length) out.insert(out.end(), data, data + length);
  put32(out, chunkCrc(out.data() + typeAt, length + 4));
}

// Filters one row: Up (the difference to the row above), or Sub on the first row.
// Measured on photos against the usual five-filter heuristic: a quarter of the work,
// a few percent larger once deflated, and the loops vectorise.
void filterRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t length, int bpp, std::uint8_t* out) {
  std::uint8_t* filtered = out + 1;
  if (above) {
    out[0] = 2;
    for (std::size_t i = 0; i < length; ++i) filtered[i] = static_cast<std::uint8_t>(row[i] - above[i]);
    return;
  }
  out[0] = 1;
  const auto step = static_cast<std::size_t>(bpp);
  for (std::size_t i = 0; i < length; ++i)
    filtered[i] = static_cast<std::uint8_t>(row[i] - (i >= step ? row[i - step] : 0));
}

// Plain malloc memory, so the room a band does not use is never touched and never
// resident, and shortening it copies nothing.
struct FreeBytes {
  void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

struct Band {
  std::unique_ptr<std::uint8_t, FreeBytes> deflated;
  std::size_t size = 0;
  uLong adler = 1;
  uLong length = 0;
  bool ok = false;
};

// The same contract as the module's deflateBand, by zlib at level 1: where the module
// cannot be loaded, PNG is still written, slower and larger but just as exact.
std::int32_t zlibBand(const PixelBytes& in, bool last, std::uint8_t* out, std::size_t capacity, std::size_t* written) {
  *written = 0;
  if (in.size() > UINT32_MAX || capacity > UINT32_MAX) return KORVANE_DEFLATE_FAILED;
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return KORVANE_DEFLATE_FAILED;
  stream.next_in = const_cast<std::uint8_t*>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(capacity);
  const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
  *written = stream.total_out;
  deflateEnd(&stream);
  if (done) return KORVANE_DEFLATE_OK;
  *written = 0;
  return stream.avail_out == 0 ? KORVANE_DEFLATE_OUT_TOO_SMALL : KORVANE_DEFLATE_FAILED;
}

// The filtered rows of one worker, reused from band to band so their pages are touched once.
struct BandScratch {
  PixelBytes filtered;
};

// Filters and deflates rows [first, last) as raw deflate ending on a byte boundary
// (sync flush), or finished when it is the last band.
void encodeBand(const DecodedImage& image, std::size_t first, std::size_t last, bool final, Band& band,
                BandScratch& work) {
  const std::size_t stride = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.components);
  PixelBytes& filtered = work.filtered;
  filtered.resize((stride + 1) * (last - first));
  for (std::size_t y = first; y < last; ++y) {
    const std::uint8_t* row = image.samples.data() + y * stride;
    const std::uint8_t* above = y > 0 ? row - stride : nullptr;
    filterRow(row, above, stride, image.components, filtered.data() + (y - first) * (stride + 1));
  }
  band.adler = libdeflate_adler32(1, filtered.data(), filtered.size());
  band.length = static_cast<uLong>(filtered.size());
  // Room for any band; noise may still need more, and then the band is tried again.
  std::size_t capacity = filtered.size() + filtered.size() / 8 + 1024;
  const KorvaneDeflateTable* module = deflateTable();
  for (;;) {
    band.deflated.reset(static_cast<std::uint8_t*>(std::malloc(capacity)));
    if (!band.deflated) return;
    std::int32_t result = KORVANE_DEFLATE_FAILED;
    if (module) {
      result = module->deflateBand(filtered.data(), filtered.size(), final ? 1 : 0, band.deflated.get(), capacity,
                                   &band.size);
    } else {
      result = zlibBand(filtered, final, band.deflated.get(), capacity, &band.size);
    }
    if (result == KORVANE_DEFLATE_OUT_TOO_SMALL && capacity < filtered.size() * 4) {
      capacity *= 2;
      continue;
    }
    band.ok = result == KORVANE_DEFLATE_OK;
    // Shrinking in place gives the unused tail back without copying the band.
    if (auto* shorter = static_cast<std::uint8_t*>(std::realloc(band.deflated.get(), band.size ? band.size : 1))) {
      band.deflated.release();
      band.deflated.reset(shorter);
    }
    return;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodePng(const DecodedImage& image,
                                                   const std::optional<EncoderDensity>& density) {
  if (image.width < 1 || image.height < 1 || (image.components != 1 && image.components != 3) ||
      image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF)
    return std::nullopt;
  const auto height = static_cast<std::size_t>(image.height);
  const std::size_t bands = (height + bandRows - 1) / bandRows;
  std::vector<Band> encoded(bands);
  const std::size_t threads = std::min<std::size_t>(bands, pixelWorkerThreads());
  std::vector<BandScratch> scratch(threads);
  parallelFor(bands, threads, [&](std::size_t b, std::size_t worker) {
    encodeBand(image, b * bandRows, std::min(height, (b + 1) * bandRows), b + 1 == bands, encoded[b], scratch[worker]);
  });

  // One zlib stream: header, the bands' raw deflate data in order, Adler-32 of all.
  uLong adler = 1;
  std::vector<std::span<const std::uint8_t>> pieces;
  // The header states the fastest level, which is informational only.
  const std::uint8_t zlibHeader[2] = {0x78, 0x01};
  pieces.emplace_back(zlibHeader, 2);
  std::size_t total = 2 + 4;
  for (const Band& band : encoded) {
    if (!band.ok) return std::nullopt;
    pieces.emplace_back(band.deflated.get(), band.size);
    total += band.size;
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
  }
  std::uint8_t adlerBytes[4];
  for (int i = 0; i < 4; ++i) adlerBytes[i] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
  pieces.emplace_back(adlerBytes, 4);

  const std::size_t idatChunks = (total + maxIdatBytes - 1) / maxIdatBytes;
  std::vector<std::uint8_t> out;
  out.reserve(8 + 25 + 21 + total + 12 * idatChunks + 12);
  out.insert(out.end(), pngSignature, pngSignature + 8);
  std::vector<std::uint8_t> header;
  put32(header, static_cast<std::uint32_t>(image.width));
  put32(header, static_cast<std::uint32_t>(image.height));
  header.insert(header.end(), {8, static_cast<std::uint8_t>(image.components == 1 ? 0 : 2), 0, 0, 0});
  chunk(out, "IHDR", header.data(), header.size());
  if (density) {
    std::vector<std::uint8_t> phys;
    put32(phys, static_cast<std::uint32_t>(std::llround(density->x / 0.0254)));
    put32(phys, static_cast<std::uint32_t>(std::llround(density->y / 0.0254)));
    phys.push_back(1);
    chunk(out, "pHYs", phys.data(), phys.size());
  }
  // IDAT chunks cut the stream at fixed sizes, across piece boundaries.
  std::size_t piece = 0, offset = 0;
  for (std::size_t left = total; left > 0;) {
    const std::size_t length = std::min(maxIdatBytes, left);
    put32(out, static_cast<std::uint32_t>(length));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), {'I', 'D', 'A', 'T'});
    for (std::size_t need = length; need > 0;) {
      const std::size_t take = std::min(need, pieces[piece].size() - offset);
      out.insert(out.end(), pieces[piece].begin() + static_cast<long>(offset),
                 pieces[piece].begin() + static_cast<long>(offset + take));
      need -= take;
      offset += take;
      if (offset == pieces[piece].size()) {
        ++piece;
        offset = 0;
      }
    }
    put32(out, chunkCrc(out.data() + typeAt, length + 4));
    left -= length;
  }
  chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace platform
