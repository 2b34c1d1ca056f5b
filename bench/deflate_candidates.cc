// The PNG writer's trade-offs on one photo: each filter choice and each deflate
// library and level, single-threaded, plus the writer's own arrangement (ISA-L level 1
// in 256-row bands on two threads). Prints time and bytes. Usage: deflate_candidates PPM
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

// Runs work three times and keeps the fastest wall time, so a run slowed by other activity on the
// machine does not count. Side effects happen three times, so work has to be repeatable.
double seconds(const std::function<void()>& work) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// PNG's Paeth predictor: of left a, above b and upper-left c, the one nearest to a + b - c. Ties
// go to a, then b, an order the PNG decoder shares. With a = 10, b = 20, c = 12, p is 18 and the
// distances are 8, 2 and 6, so b wins.
int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// One row filtered by type; `above` null on the first row.
void filterRow(int type, const unsigned char* row, const unsigned char* above, std::size_t n, unsigned char* out) {
  // The type byte leads the row, so out must have room for n + 1 bytes.
  out[0] = static_cast<unsigned char>(type);
  for (std::size_t i = 0; i < n; ++i) {
    // Pixels are three bytes, so the left neighbour of a sample is i - 3. Neighbours outside the
    // image count as 0.
    const int a = i >= 3 ? row[i - 3] : 0, b = above ? above[i] : 0, c = above && i >= 3 ? above[i - 3] : 0;
    // The filter type indexes this table directly and must be 0 to 4. The average is taken in int,
    // so a + b does not wrap at 256.
    const int prediction[5] = {0, a, b, (a + b) / 2, paeth(a, b, c)};
    // The difference is kept modulo 256: 5 - 250 is stored as 11, and a decoder gets 250 + 11 =
    // 261, again 5.
    out[1 + i] = static_cast<unsigned char>(row[i] - prediction[type]);
  }
}

// Filters the whole image into rows of stride + 1 bytes. A choice other than "up" or "paeth" takes
// the heuristic branch.
Bytes filtered(const Bytes& pixels, std::size_t width, std::size_t height, const std::string& choice) {
  const std::size_t stride = width * 3;
  Bytes out((stride + 1) * height), trial(stride + 1);
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char* row = &pixels[y * stride];
    const unsigned char* above = y ? row - stride : nullptr;
    unsigned char* target = &out[y * (stride + 1)];
    if (choice == "up") {
      // The first row has nothing above it, where type 2 would subtract zeros, so it uses the left
      // neighbour instead.
      filterRow(y ? 2 : 1, row, above, stride, target);
    } else if (choice == "paeth") {
      filterRow(4, row, above, stride, target);
    } else {  // the usual heuristic: the type with the least sum of absolute differences
      long best = -1;
      for (int type = 0; type <= 4; ++type) {
        filterRow(type, row, above, stride, trial.data());
        long sum = 0;
        // Reads each byte as a signed difference, so 250 counts as 6. The sum starts at 1 to leave
        // out the type byte.
        for (std::size_t i = 1; i <= stride; ++i) sum += trial[i] < 128 ? trial[i] : 256 - trial[i];
        // A negative best means no type has been tried yet. The strict comparison gives a tie to
        // the lower type.
        if (best < 0 || sum < best) {
          best = sum;
          std::copy(trial.begin(), trial.end(), target);
        }
      }
    }
  }
  return out;
}

std::size_t zlibSize(const Bytes& in, int level) {
  // size goes in as the buffer's capacity and comes back as the compressed length; compressBound
  // covers the worst case.
  uLongf size = compressBound(in.size());
  Bytes out(size);
  compress2(out.data(), &size, in.data(), in.size(), level);
  return size;
}

// Raw ISA-L deflate of [begin, end); last ends the stream, others sync-flush.
std::size_t isalSize(const unsigned char* begin, std::size_t size, int level, bool last) {
  static const std::size_t levelBuffer[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                            ISAL_DEF_LVL3_DEFAULT};
  // Larger than the input, because the single isal_deflate call below has to fit its whole result
  // here.
  Bytes work(levelBuffer[level]), out(size + size / 8 + 65536);
  isal_zstream stream;
  // Initialization sets the stream's defaults, so it must come before the fields below are filled
  // in.
  isal_deflate_init(&stream);
  stream.level = static_cast<uint32_t>(level);
  stream.level_buf = work.data();
  stream.level_buf_size = static_cast<uint32_t>(work.size());
  // A sync flush ends a band on a byte boundary without closing the deflate stream, which is what
  // lets bands be joined end to end.
  stream.flush = last ? NO_FLUSH : SYNC_FLUSH;
  stream.end_of_stream = last;
  stream.next_in = const_cast<unsigned char*>(begin);
  stream.avail_in = static_cast<uint32_t>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uint32_t>(out.size());
  isal_deflate(&stream);
  return stream.total_out;
}

std::size_t libdeflateSize(const Bytes& in, int level) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  // The bound depends on the compressor, so the compressor is allocated first; it is freed once
  // the size is known.
  Bytes out(libdeflate_zlib_compress_bound(compressor, in.size()));
  const std::size_t size = libdeflate_zlib_compress(compressor, in.data(), in.size(), out.data(), out.size());
  libdeflate_free_compressor(compressor);
  return size;
}

// The writer's arrangement: fixed 256-row bands, two threads.
std::size_t bandedIsal(const Bytes& in, std::size_t stride) {
  // Rounds up so that a partial band counts: 600 rows make three bands of 256, 256 and 88 rows.
  const std::size_t bandBytes = (stride + 1) * 256, bands = (in.size() + bandBytes - 1) / bandBytes;
  std::vector<std::size_t> sizes(bands);
  auto work = [&](std::size_t first) {
    // Each thread takes every second band, so no two write the same element of sizes and no lock
    // is needed. With one band, the thread starting at 1 does nothing.
    for (std::size_t b = first; b < bands; b += 2) {
      const std::size_t begin = b * bandBytes, size = std::min(bandBytes, in.size() - begin);
      sizes[b] = isalSize(in.data() + begin, size, 1, b + 1 == bands);
    }
  };
  std::thread other(work, 1);
  work(0);
  // The sizes may be summed only after both threads have finished.
  other.join();
  // isalSize counts raw deflate; the zlib wrapper adds a 2-byte header and a 4-byte checksum,
  // which the zlib and libdeflate sizes already include.
  std::size_t total = 6;
  for (std::size_t s : sizes) total += s;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* file = std::fopen(argv[1], "rb");
  int width = 0, height = 0, max = 0;
  if (!file || std::fscanf(file, "P6 %d %d %d", &width, &height, &max) != 3) return 1;
  // Consumes the single white space byte after the maximum value; left in place, it would shift
  // every sample by one.
  std::fgetc(file);
  Bytes pixels(static_cast<std::size_t>(width) * height * 3);
  if (std::fread(pixels.data(), 1, pixels.size(), file) != pixels.size()) return 1;
  std::fclose(file);
  std::printf("  %-34s %9s %12s\n", "filter, deflate", "ms", "bytes");
  for (const std::string choice : {"up", "paeth", "heuristic"}) {
    Bytes in;
    // The timed work also fills in, which the deflate rows below read, so this has to run before
    // them.
    const double filterTime = seconds([&] { in = filtered(pixels, width, height, choice); });
    std::printf("  %-34s %9.0f\n", (choice + " filter alone").c_str(), filterTime * 1000);
    std::size_t size = 0;
    auto row = [&](const std::string& name, const std::function<std::size_t()>& run) {
      const double time = seconds([&] { size = run(); });
      std::printf("  %-34s %9.0f %12zu\n", (choice + ", " + name).c_str(), time * 1000, size);
    };
    for (int level : {1, 6}) row("zlib " + std::to_string(level), [&] { return zlibSize(in, level); });
    for (int level : {0, 1, 2, 3})
      row("ISA-L " + std::to_string(level), [&] { return isalSize(in.data(), in.size(), level, true) + 6; });
    for (int level : {1, 4, 6}) row("libdeflate " + std::to_string(level), [&] { return libdeflateSize(in, level); });
    // Passes the stride without the type byte; bandedIsal adds it.
    if (choice == "up") row("ISA-L 1, bands on 2 threads (used)", [&] { return bandedIsal(in, width * 3u); });
  }
  return 0;
}
