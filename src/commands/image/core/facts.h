// The plain records the image commands pass between stages and report to callers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/image/container.h"

namespace commands {

using Bytes = std::vector<std::uint8_t>;

// "heic", "jpeg", "png" or "tiff" as the facts name a container; "" for none.
std::string encodedFormatName(platform::Container container);

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256(std::string_view bytes);
inline std::string sha256(const Bytes& bytes) {
  return sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

struct ImageLimits {
  std::int64_t maxInputBytes;
  std::int64_t maxOutputBytes;
  std::int64_t maxPixels;
};

// An exact fraction; never reduced, so 300/1 and 600/2 differ.
struct Rational {
  std::uint64_t numerator;
  std::uint64_t denominator;
  bool operator==(const Rational&) const = default;
};

// Dots per inch along each stored axis.
struct Density {
  Rational x;
  Rational y;
  bool operator==(const Density&) const = default;
  Density swapped() const { return {y, x}; }
  Json json() const;
};

struct CreatedIdentity {
  std::uint64_t device;
  std::uint64_t inode;
  bool operator==(const CreatedIdentity&) const = default;
  Json json() const;
};

struct ImageFacts {
  std::string encodedFormat;  // encodedFormatName of the container
  std::int64_t width;
  std::int64_t height;
  std::int64_t orientedWidth;
  std::int64_t orientedHeight;
  std::int64_t bitDepth;
  std::string colorModel;  // "rgb" or "gray"
  bool hasAlpha;
  std::int64_t orientation;
  std::string canonicalPixelDigest;
  std::optional<Bytes> iccData;
  std::string iccDigest;  // empty when iccData is absent
  std::string iccSource;  // "embedded", "missing" or "explicit_srgb"
  std::optional<Density> density;
  std::string encodedByteDigest;

  // A copy with the three profile fields replaced; everything else unchanged.
  ImageFacts withICC(std::string source, std::optional<Bytes> data) const;
  // The fourteen-key reply form; the profile bytes and encodedByteDigest stay out.
  Json json() const;
};

}  // namespace commands
