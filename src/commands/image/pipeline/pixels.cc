/*
 * Turns the decoded frame of an opened image upright and reduces it to a digest and a set of
 * facts. A frame comes from storedFrame, passes through upright, which turns it unless the decoder
 * already did, and goes on to canonicalPixelDigest. There worker threads convert bands of rows
 * while the calling thread hashes them in order; both sides share a ring of slots, a count of
 * hashed bands and a stop flag under one mutex. With neither a kept frame nor a decoder left,
 * storedFrame fails, so pixels must be fetched before the decoder is given up.
 */
#include "commands/image/pipeline/pixels.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "commands/image/core/image_error.h"
#include "commands/image/core/sha256.h"
#include "platform/image/orientation.h"
#include "platform/parallel.h"
#include "platform/system.h"

namespace commands {

namespace {

// Rows converted per step of the streamed digest: 128 held 5 MB more at 12 MP, and were
// no faster.
constexpr std::size_t digestBandRows = 64;

// Fills from the last byte backwards: 258 gives six zero bytes, then 1, then 2, whatever the
// machine's byte order.
void putBigEndian(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// R, G, B of `pixels` pixels as R, G, B, 255. A pixel's three bytes are moved as one
// four-byte word whose last byte, the next pixel's red, is then made the alpha: a
// byte-wise copy cost as much as hashing.
void putOpaque(const std::uint8_t* in, std::size_t pixels, std::uint8_t* out) {
  static_assert(std::endian::native == std::endian::little, "the word's last byte is its high byte");
  // Written as i + 1 < pixels because pixels - 1 would wrap when there are none. For the bytes 10
  // 20 30 40 50 60 the first word reads 10 20 30 40 and is stored as 10 20 30 255; the second
  // pixel is left to the bytewise loop.
  std::size_t i = 0;
  for (; i + 1 < pixels; ++i) {
    std::uint32_t word;
    std::memcpy(&word, in + i * 3, 4);
    word |= 0xFF000000u;
    std::memcpy(out + i * 4, &word, 4);
  }
  for (; i < pixels; ++i) {  // the last pixel has no byte after it to read
    std::memcpy(out + i * 4, in + i * 3, 3);
    out[i * 4 + 3] = 255;
  }
}

}  // namespace

platform::DecodedImage storedFrame(OpenedImage& opened) {
  // The exchange empties opened.decoded, so a kept frame is handed out once and a moved-from one
  // is never mistaken for pixels.
  if (opened.decoded) return std::move(*std::exchange(opened.decoded, std::nullopt));
  bool damaged = false;
  if (!opened.source) throw ImageHelperError::unreadable("ImageIO cannot decode the image");
  auto decoded = opened.source->decode(INT64_MAX, &damaged);
  if (!decoded && damaged) throw ImageHelperError::unreadable(damagedImageMessage);
  if (!decoded) throw ImageHelperError::unreadable("ImageIO cannot decode the image");
  return std::move(*decoded);
}

platform::DecodedImage applyOrientation(const platform::DecodedImage& stored, std::int64_t orientation) {
  if (orientation < 1 || orientation > 8) throw ImageHelperError::unsupported("invalid_orientation");
  const auto W = static_cast<std::size_t>(stored.width);
  const auto H = static_cast<std::size_t>(stored.height);
  // Orientations 5 to 8 exchange the axes: a 4032x3024 frame with orientation 6 comes out
  // 3024x4032.
  const bool swaps = orientation >= 5;
  platform::DecodedImage out;
  out.width = swaps ? stored.height : stored.width;
  out.height = swaps ? stored.width : stored.height;
  out.components = stored.components;
  out.icc = stored.icc;
  out.nclx = stored.nclx;
  out.appliedOrientation = orientation;
  // Sized before the threads start, as they write straight into it; a turn moves samples but never
  // changes their number.
  out.samples.resize(stored.samples.size());
  // Bands of 64 rows are shared out between threads; every pixel has one place, so no
  // two threads write the same bytes.
  constexpr std::size_t band = 64;
  const std::size_t stride = W * static_cast<std::size_t>(stored.components);
  // The band count rounds up: 100 rows make two bands, of 64 and 36 rows.
  platform::parallelFor((H + band - 1) / band, platform::pixelWorkerThreads(), [&](std::size_t b, std::size_t) {
    const std::size_t y = b * band;
    const std::uint8_t* in = stored.samples.data() + y * stride;
    const std::size_t rows = std::min(band, H - y);
    if (stored.components == 3) {
      platform::placeUpright<3>(in, stride, 0, y, W, rows, W, H, orientation, out.samples.data());
    } else {
      platform::placeUpright<1>(in, stride, 0, y, W, rows, W, H, orientation, out.samples.data());
    }
  });
  return out;
}

platform::DecodedImage orientedImage(OpenedImage& opened) { return upright(storedFrame(opened), opened); }

platform::DecodedImage upright(platform::DecodedImage decoded, const OpenedImage& opened) {
  // 1 means the decoder left the frame as stored; another value is the orientation it has already
  // applied.
  const std::int64_t turnedBy = decoded.appliedOrientation;
  const bool swapped = turnedBy >= 5;
  // The frame must have the size the header promised, seen the way it now lies. With a 4032x3024
  // header and orientation 6, an unturned frame has to be 4032x3024 and a turned one 3024x4032; a
  // turn by some other orientation is refused too.
  if ((turnedBy != 1 && turnedBy != opened.orientation) || decoded.width != (swapped ? opened.height : opened.width) ||
      decoded.height != (swapped ? opened.width : opened.height))
    throw ImageHelperError::unreadable("ImageIO decoded unexpected pixel dimensions");
  // A frame the decoder turned must not be turned again.
  if (turnedBy != 1 || opened.orientation == 1) return decoded;
  return applyOrientation(decoded, opened.orientation);
}

CanonicalColor canonicalColor(const platform::ColorProfile& profile, std::span<const std::uint8_t> iccData,
                              int components) {
  CanonicalColor color;
  color.iccData.assign(iccData.begin(), iccData.end());
  color.components = components;
  const auto srgb = platform::srgbProfileBytes();
  // The comparison covers length and every byte, so a profile that merely describes the same
  // colours still goes through a transform.
  color.passThrough = srgb && components == 3 && std::equal(iccData.begin(), iccData.end(), srgb->begin(), srgb->end());
  // Without sRGB bytes, or when create fails, transform stays null; canonicalPixelDigest turns
  // that into an error.
  if (srgb && !color.passThrough) color.transform = platform::SRGBTransform::create(profile, components);
  return color;
}

std::string canonicalPixelDigest(const platform::DecodedImage& image, const platform::ColorProfile& profile,
                                 std::span<const std::uint8_t> iccData, const CanonicalColor* color) {
  const auto srgb = platform::srgbProfileBytes();
  if (!srgb) throw ImageHelperError::output("the canonical sRGB color space is unavailable");
  const auto W = static_cast<std::uint64_t>(image.width);
  const auto H = static_cast<std::uint64_t>(image.height);
  // Keeps 4 * W * H within a signed 64-bit count. W is bounded first so that 4 * W cannot
  // overflow, and W > 0 avoids dividing by zero. A negative width has become a huge unsigned value
  // by now and is refused here.
  if (W > static_cast<std::uint64_t>(INT64_MAX) / 4 || (W > 0 && H > static_cast<std::uint64_t>(INT64_MAX) / (4 * W)))
    throw ImageHelperError::limit(Limit::canonicalPixels);
  CanonicalColor own;
  // A ready-made colour for another profile or component count is ignored, since it would give a
  // wrong digest.
  if (!color || !color->serves(iccData, image.components)) {
    own = canonicalColor(profile, iccData, image.components);
    color = &own;
  }
  const bool passThrough = color->passThrough;
  const platform::SRGBTransform* transform = color->transform.get();
  if (!passThrough && !transform) throw ImageHelperError::output("cannot create the canonical pixel buffer");
  Sha256 digest;
  std::uint8_t size[16];
  putBigEndian(size, W);
  putBigEndian(size + 8, H);
  // Hashing the size first keeps a 2x3 and a 3x2 image with the same bytes apart.
  digest.update(size, sizeof size);

  const std::size_t inStride = static_cast<std::size_t>(W) * static_cast<std::size_t>(image.components);
  const auto width = static_cast<std::size_t>(W);
  // Rounded up: 130 rows give three bands, of 64, 64 and 2 rows.
  const std::size_t bands = (static_cast<std::size_t>(H) + digestBandRows - 1) / digestBandRows;
  // Converting costs far more than hashing (several nanoseconds a pixel from a wide-gamut
  // profile): bands are converted on every pixel thread ahead of this one, which hashes
  // them in order. The same few threads serve the whole image, and each band's memory is
  // taken again once it is hashed.
  const std::size_t threads = std::min<std::size_t>(platform::pixelWorkerThreads(), std::max<std::size_t>(bands, 1));
  // One slot more than there are threads, so each worker can fill one while another is being
  // hashed.
  const std::size_t ring = threads + 1;
  struct Band {
    platform::PixelBytes rgba;
    std::size_t pixels = 0;
  };
  std::vector<Band> slots(ring);
  std::vector<platform::PixelBytes> rowScratch(threads);  // a thread's sRGB row, before the alpha
  std::mutex lock;
  std::condition_variable changed;
  std::size_t hashed = 0;
  // Read and written under the lock only: neighbouring elements of a vector<bool> share memory, so
  // even writes to different bands would race.
  std::vector<bool> converted(bands, false);
  bool stopped = false;  // a conversion failed: nothing more is converted or hashed
  const auto stop = [&] {
    {
      // Set under the lock, or a waiter that has just tested its condition could go to sleep and
      // miss the wake-up.
      const std::lock_guard<std::mutex> held(lock);
      stopped = true;
    }
    changed.notify_all();
  };
  // Converts band b into R, G, B, A bytes in its slot, once the band that had it is hashed.
  const auto convertBand = [&](std::size_t b, std::size_t worker) {
    {
      std::unique_lock<std::mutex> held(lock);
      // Band b reuses the slot of band b - ring. With 4 threads the ring is 5, so band 5 waits
      // until band 0 is hashed, when hashed becomes 1.
      changed.wait(held, [&] { return stopped || b < hashed + ring; });
      if (stopped) return;
    }
    try {
      // From here to the flag below the slot belongs to this worker alone, so converting needs no
      // lock.
      Band& band = slots[b % ring];
      const std::size_t y = b * digestBandRows;
      const std::size_t rows = std::min<std::size_t>(digestBandRows, static_cast<std::size_t>(H) - y);
      band.pixels = rows * width;
      band.rgba.resize(band.pixels * 4);
      for (std::size_t row = 0; row < rows; ++row) {
        const std::uint8_t* in = image.samples.data() + (y + row) * inStride;
        if (!passThrough) {
          rowScratch[worker].resize(width * 3);
          transform->apply(in, rowScratch[worker].data(), width);
          in = rowScratch[worker].data();
        }
        putOpaque(in, width, band.rgba.data() + row * width * 4);
      }
    } catch (...) {
      // Without this the hashing loop would wait forever for a band that will never be converted.
      stop();
      throw;
    }
    {
      const std::lock_guard<std::mutex> held(lock);
      converted[b] = true;
    }
    changed.notify_all();
  };
  // std::launch::async is required: a deferred task would start only at get(), after a loop that
  // waits for its results.
  std::future<void> converting =
      std::async(std::launch::async, [&] { platform::parallelFor(bands, threads, convertBand); });
  for (std::size_t b = 0; b < bands; ++b) {
    {
      std::unique_lock<std::mutex> held(lock);
      changed.wait(held, [&] { return stopped || converted[b]; });
      if (stopped) break;
    }
    // Read without the lock: the slot cannot be refilled until hashed moves past b.
    const Band& band = slots[b % ring];
    digest.update(band.rgba.data(), band.pixels * 4);
    {
      const std::lock_guard<std::mutex> held(lock);
      // Frees this slot for band b + ring.
      hashed = b + 1;
    }
    changed.notify_all();
  }
  converting.get();  // a conversion's exception, as itself
  return digest.hex();
}

ImageFacts factsForOpenedImage(OpenedImage& opened, bool applyOrientation, const platform::DecodedImage* decodedImage,
                               const std::string* knownDigest, const CanonicalColor* color) {
  std::optional<platform::DecodedImage> own;
  // Decoding here needs the kept frame or the decoder; a caller that has released the file must
  // pass the pixels. own keeps the frame alive while decodedImage points at it.
  if (!decodedImage) {
    own = applyOrientation ? orientedImage(opened) : storedFrame(opened);
    decodedImage = &*own;
  }
  ImageFacts facts;
  facts.encodedFormat = encodedFormatName(opened.container);
  facts.width = opened.width;
  facts.height = opened.height;
  // Taken from the frame itself, so they equal the stored size when no turn was made.
  facts.orientedWidth = decodedImage->width;
  facts.orientedHeight = decodedImage->height;
  facts.bitDepth = 8;
  facts.colorModel = opened.colorModel == platform::property::colorModelGray ? "gray" : "rgb";
  facts.hasAlpha = false;
  facts.orientation = opened.orientation;
  facts.canonicalPixelDigest =
      knownDigest ? *knownDigest : canonicalPixelDigest(*decodedImage, *opened.colorSpace, opened.iccData, color);
  // An image without its own profile reports no ICC bytes, even though opened.iccData was used for
  // the digest above.
  if (opened.iccSource != "missing") facts.iccData = opened.iccData;
  facts.iccDigest = facts.iccData ? sha256(*facts.iccData) : std::string();
  facts.iccSource = opened.iccSource;
  // Horizontal and vertical density trade places with the axes.
  if (opened.density) facts.density = opened.orientation >= 5 ? opened.density->swapped() : *opened.density;
  // Once the file's bytes are given back, the digest recorded for them stands in.
  facts.encodedByteDigest = opened.data ? sha256(*opened.data) : opened.releasedFileDigest;
  return facts;
}

}  // namespace commands
