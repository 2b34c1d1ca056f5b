#include "commands/image/pipeline/canonical_digest.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "commands/image/core/image_error.h"
#include "commands/image/core/sha256.h"
#include "platform/parallel.h"
#include "platform/system.h"

namespace commands {

namespace {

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

CanonicalColor canonicalColor(const platform::ColorProfile& profile, std::span<const std::uint8_t> iccData,
                              int components) {
  CanonicalColor color;
  color.iccData.assign(iccData.begin(), iccData.end());
  color.components = components;
  const auto srgb = platform::srgbProfileBytes();
  color.passThrough = srgb && components == 3 && std::equal(iccData.begin(), iccData.end(), srgb->begin(), srgb->end());
  if (srgb && !color.passThrough) color.transform = platform::SRGBTransform::create(profile, components);
  return color;
}

std::string canonicalPixelDigest(const platform::DecodedImage& image, const platform::ColorProfile& profile,
                                 std::span<const std::uint8_t> iccData, const CanonicalColor* color) {
  const auto srgb = platform::srgbProfileBytes();
  if (!srgb) throw ImageHelperError::output("the canonical sRGB color space is unavailable");
  const auto W = static_cast<std::uint64_t>(image.width);
  const auto H = static_cast<std::uint64_t>(image.height);
  if (W > static_cast<std::uint64_t>(INT64_MAX) / 4 || (W > 0 && H > static_cast<std::uint64_t>(INT64_MAX) / (4 * W)))
    throw ImageHelperError::limit(Limit::canonicalPixels);
  CanonicalColor own;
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
  digest.update(size, sizeof size);

  const std::size_t inStride = static_cast<std::size_t>(W) * static_cast<std::size_t>(image.components);
  const auto width = static_cast<std::size_t>(W);
  const std::size_t bands = (static_cast<std::size_t>(H) + digestBandRows - 1) / digestBandRows;
  // Converting costs far more than hashing (several nanoseconds a pixel from a wide-gamut
  // profile): bands are converted on every pixel thread ahead of this one, which hashes
  // them in order. Each band's memory is taken again once it is hashed.
  const std::size_t threads = std::min<std::size_t>(platform::pixelWorkerThreads(), std::max<std::size_t>(bands, 1));
  struct Band {
    platform::PixelBytes rgba;
    std::size_t pixels = 0;
  };
  std::vector<Band> slots(threads + 1);
  std::vector<platform::PixelBytes> rowScratch(threads);  // a thread's sRGB row, before the alpha
  const auto convertBand = [&](std::size_t b, std::size_t slot, std::size_t worker) {
    Band& band = slots[slot];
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
  };
  const auto hashBand = [&](std::size_t, std::size_t slot) {
    digest.update(slots[slot].rgba.data(), slots[slot].pixels * 4);
  };
  platform::orderedBands(bands, threads, convertBand, hashBand);
  return digest.hex();
}

}  // namespace commands
