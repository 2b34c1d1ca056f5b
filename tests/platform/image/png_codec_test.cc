// The PNG writer and reader together: what the writer makes is a valid PNG that libpng
// reads back to the same pixels, and the reader's own path agrees with libpng on every
// filter and refuses damaged data instead of inventing pixels.
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "platform/image/decoders.h"
#include "platform/image/image_encoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes sample images, runs them through encodePng and decodePng, and takes PNG files apart and
// rebuilds them to vary one thing at a time. The writer's output is judged by libpng as well as by
// the reader. For the reader, a file is split by chunksOf(), its image data joined by idatOf(),
// changed or refiltered where the test needs it, then put back by withIdat() and fileOf() before
// decode() sees it. The random generator has a fixed seed, so the noise is the same on every run.
platform::DecodedImage image(int width, int height, int components, bool noise) {
  platform::DecodedImage out;
  out.width = width;
  out.height = height;
  out.components = components;
  out.samples.resize(static_cast<std::size_t>(width) * height * components);
  std::mt19937 random(7);
  for (std::size_t i = 0; i < out.samples.size(); ++i)
    out.samples[i] = noise ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>((i * 7 + i / 997) & 0xFF);
  return out;
}

Bytes samplesOf(const platform::DecodedImage& image) { return Bytes(image.samples.begin(), image.samples.end()); }

// libpng's own reading, as an independent judge of the writer.
Bytes libpngPixels(const Bytes& file, int components) {
  png_image reader{};
  reader.version = PNG_IMAGE_VERSION;
  // A failed read returns no bytes. The images compared here have at least one pixel, so an empty
  // result cannot pass for a match.
  if (!png_image_begin_read_from_memory(&reader, file.data(), file.size())) return {};
  reader.format = components == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  // The size macro depends on the format, so the format has to be set first. The row stride of 0
  // passed below means tightly packed rows, the same layout as the samples.
  Bytes out(PNG_IMAGE_SIZE(reader));
  if (!png_image_finish_read(&reader, nullptr, out.data(), 0, nullptr)) return {};
  return out;
}

struct Chunk {
  std::string type;
  Bytes data;
};

std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

std::vector<Chunk> chunksOf(const Bytes& file) {
  std::vector<Chunk> out;
  // The first 8 bytes are the signature. The 12 bytes around a chunk's data are length, type and
  // CRC, so an IEND without data still fits when exactly 12 bytes are left.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = be32(&file[at]);
    out.push_back({std::string(file.begin() + at + 4, file.begin() + at + 8),
                   Bytes(file.begin() + at + 8, file.begin() + at + 8 + length)});
    // The stored CRC is stepped over and not kept, because fileOf() computes a new one.
    at += 12 + length;
  }
  return out;
}

// The chunks written back with correct CRCs, so only what the test broke is broken.
Bytes fileOf(const std::vector<Chunk>& chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Chunk& c : chunks) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(c.data.size() >> shift));
    Bytes typed(c.type.begin(), c.type.end());
    typed.insert(typed.end(), c.data.begin(), c.data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    // A PNG chunk's CRC covers the type and the data but not the length, which is why those two
    // are gathered in one buffer first.
    const auto crc = static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size())));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  }
  return out;
}

Bytes idatOf(const std::vector<Chunk>& chunks) {
  Bytes out;
  for (const Chunk& c : chunks)
    if (c.type == "IDAT") out.insert(out.end(), c.data.begin(), c.data.end());
  return out;
}

// Drops the old IDAT chunks and puts the new stream just before IEND, keeping the other chunks in
// order. Without an IEND in the list the stream would not be written at all.
std::vector<Chunk> withIdat(const std::vector<Chunk>& chunks, const Bytes& stream, std::size_t pieces = 1) {
  std::vector<Chunk> out;
  for (const Chunk& c : chunks) {
    if (c.type == "IEND") {
      // Rounded up, so pieces is an upper bound: 10 bytes in 7 pieces gives steps of 2 and
      // therefore 5 chunks. An empty stream adds no chunk.
      const std::size_t step = (stream.size() + pieces - 1) / pieces;
      for (std::size_t at = 0; at < stream.size(); at += step)
        out.push_back({"IDAT", Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + step))});
    }
    if (c.type != "IDAT") out.push_back(c);
  }
  return out;
}

Bytes zlibOf(const Bytes& raw) {
  // compressBound gives the worst case that compress2 needs as room; size then comes back as the
  // length really used.
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), raw.size(), 6), Z_OK);
  out.resize(size);
  return out;
}

// The size must be the full inflated length, since uncompress reports an error when the output
// does not fit.
Bytes inflated(const Bytes& stream, std::size_t size) {
  Bytes out(size);
  uLongf got = size;
  EXPECT_EQ(uncompress(out.data(), &got, stream.data(), stream.size()), Z_OK);
  return out;
}

// A missing image with damaged still false is an outcome of its own: the pixel limit refuses a
// file that way.
struct Decoded {
  std::optional<platform::DecodedImage> image;
  bool damaged = false;
};

Decoded decode(const Bytes& file, std::int64_t maxPixels = INT64_MAX) {
  Decoded out;
  out.image = platform::decodePng(file, maxPixels, &out.damaged);
  return out;
}

TEST(PngWriter, LibpngReadsBackTheSamePixels) {
  struct Case {
    int width, height, components;
    bool noise;
  } cases[] = {{1, 1, 1, false}, {7, 3, 3, false}, {300, 700, 3, false}, {513, 257, 1, false}, {200, 600, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.components));
    const platform::DecodedImage source = image(c.width, c.height, c.components, c.noise);
    const auto encoded = platform::encodePng(source, platform::EncoderDensity{300, 300});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(libpngPixels(*encoded, c.components), samplesOf(source));
    const Decoded back = decode(*encoded);
    ASSERT_TRUE(back.image);
    EXPECT_EQ(samplesOf(*back.image), samplesOf(source));
    // Encoding the same source again must give identical bytes, not just identical pixels.
    EXPECT_EQ(platform::encodePng(source, platform::EncoderDensity{300, 300}), encoded);
  }
}

// Bands are fixed by rows, not by threads: one CPU or all give the same bytes.
TEST(PngWriter, SameBytesOnOneCpuAsOnAll) {
  const platform::DecodedImage source = image(300, 1100, 3, true);
  const auto onAll = platform::encodePng(source, std::nullopt);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU this thread may use, because a fixed number such as 0 might lie outside
  // the allowed set.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const auto onOne = platform::encodePng(source, std::nullopt);
  // The old mask comes back before the results are checked, so a failed check cannot leave later
  // tests on one CPU. Threads inherit the mask of the thread that starts them.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(onAll);
  EXPECT_EQ(onOne, onAll);
}

// The reader's own path on files another writer made: each filter type on every row,
// and the image data in one IDAT or split over several.
TEST(PngReader, AgreesWithTheSamplesForEveryFilterAndIdatSplit) {
  for (int colorType : {0, 2}) {
    const int components = colorType == 0 ? 1 : 3;
    const Bytes samples = fixtures::distinctPixels(61, 45, components);
    const Bytes file = fixtures::encodePng(61, 45, samples, {.colorType = colorType, .pixelsPerMetreX = 2835});
    const auto chunks = chunksOf(file);
    for (std::size_t pieces : {1, 2, 7}) {
      SCOPED_TRACE(std::to_string(colorType) + " in " + std::to_string(pieces));
      const Decoded back = decode(fileOf(withIdat(chunks, idatOf(chunks), pieces)));
      ASSERT_TRUE(back.image);
      EXPECT_EQ(samplesOf(*back.image), samples);
    }
    // Each filter type alone on every row, recompressed.
    for (std::uint8_t filter = 0; filter <= 4; ++filter) {
      SCOPED_TRACE("filter " + std::to_string(filter));
      Bytes refiltered;
      const std::size_t stride = 61 * components;
      const std::size_t bpp = static_cast<std::size_t>(components);
      for (std::size_t y = 0; y < 45; ++y) {
        refiltered.push_back(filter);
        for (std::size_t i = 0; i < stride; ++i) {
          // The neighbours to the left, above and above left count as 0 outside the image. Left
          // means the same component one pixel back, hence the distance of bpp bytes.
          const int a = i >= bpp ? samples[y * stride + i - bpp] : 0, b = y ? samples[(y - 1) * stride + i] : 0;
          const int c = y && i >= bpp ? samples[(y - 1) * stride + i - bpp] : 0;
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          // Indexed by PNG filter type: none, sub, up, average, Paeth. Paeth takes the neighbour
          // closest to p, with ties going to a, then b. For a=10, b=20, c=12, p is 18 and the
          // distances are 8, 2 and 6, so b is chosen.
          const int predictions[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
          // The difference wraps modulo 256: a sample of 5 with a prediction of 10 is stored as
          // 251, and the reader's addition wraps back to 5.
          refiltered.push_back(static_cast<std::uint8_t>(samples[y * stride + i] - predictions[filter]));
        }
      }
      const Decoded back = decode(fileOf(withIdat(chunks, zlibOf(refiltered))));
      ASSERT_TRUE(back.image);
      EXPECT_EQ(samplesOf(*back.image), samples);
    }
  }
}

TEST(PngReader, RefusesDamagedDataInsteadOfInventingPixels) {
  const platform::DecodedImage source = image(64, 40, 3, false);
  const Bytes good = *platform::encodePng(source, std::nullopt);
  const auto chunks = chunksOf(good);
  const Bytes stream = idatOf(chunks);
  // A row is one filter byte and 64 * 3 samples, 193 bytes, so 40 rows make 7720.
  const Bytes raw = inflated(stream, (64 * 3 + 1) * 40);

  Bytes flippedStream = stream;
  flippedStream[stream.size() / 2] ^= 0x10;
  Bytes badAdler = stream;
  // A zlib stream ends with its four-byte Adler-32, so this changes the checksum and leaves the
  // deflate data intact.
  badAdler.at(stream.size() - 2) ^= 1;
  Bytes trailing = stream;
  trailing.push_back(0);
  Bytes badFilter = raw;
  // Row 5 starts at byte 193 * 5 = 965 with its filter type, and PNG defines only 0 to 4.
  // Recompressing gives a valid stream, so the filter byte itself must be what is refused.
  badFilter[(64 * 3 + 1) * 5] = 5;
  Bytes shortRows(raw.begin(), raw.end() - 1);
  Bytes longRows = raw;
  longRows.push_back(0);
  Bytes crcBroken = good;
  // Patched in the finished file, because fileOf() would compute a matching CRC. The offset is 8
  // bytes of signature, 25 of IHDR chunk and 10 into the next chunk.
  crcBroken[8 + 25 + 10] ^= 1;  // inside the first IDAT, checksum left as it was
  std::vector<Chunk> noEnd(chunks.begin(), chunks.end() - 1);

  // The last case drops 14 bytes: the 12 of IEND and 2 of the CRC before it, so the image data is
  // complete but its checksum is not.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"deflate data flipped", fileOf(withIdat(chunks, flippedStream))},
      {"Adler-32 wrong", fileOf(withIdat(chunks, badAdler))},
      {"data after the stream", fileOf(withIdat(chunks, trailing))},
      {"undefined filter type", fileOf(withIdat(chunks, zlibOf(badFilter)))},
      {"a byte short", fileOf(withIdat(chunks, zlibOf(shortRows)))},
      {"a byte too many", fileOf(withIdat(chunks, zlibOf(longRows)))},
      {"chunk CRC wrong", crcBroken},
      {"no IEND", fileOf(noEnd)},
      {"cut in the IDAT", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
      {"cut before the CRC", Bytes(good.begin(), good.end() - 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded back = decode(c.file);
    EXPECT_FALSE(back.image);
    EXPECT_TRUE(back.damaged);
  }
}

TEST(PngReader, OtherLayoutsAndLimits) {
  const platform::DecodedImage source = image(64, 40, 3, false);
  const Bytes good = *platform::encodePng(source, std::nullopt);
  // IHDR has to remain the first chunk, so the new one goes in at index 1.
  auto chunks = chunksOf(good);
  // A text chunk is not the writer's layout: libpng reads it, to the same pixels.
  chunks.insert(chunks.begin() + 1, Chunk{"tEXt", {'a', 0, 'b'}});
  const Decoded withText = decode(fileOf(chunks));
  ASSERT_TRUE(withText.image);
  EXPECT_EQ(samplesOf(*withText.image), samplesOf(source));

  // The image has 2560 pixels. A limit of 2559 refuses it without calling it damaged, and a limit
  // of exactly 2560 lets it through.
  const Decoded tooLarge = decode(good, 64 * 40 - 1);
  EXPECT_FALSE(tooLarge.image);
  EXPECT_FALSE(tooLarge.damaged);
  EXPECT_TRUE(decode(good, 64 * 40).image);
}

}  // namespace
