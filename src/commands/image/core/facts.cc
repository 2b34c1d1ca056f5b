/*
 * Gives the image records their JSON form and computes the digests and format names they carry.
 * The records hold the values as given, and the replies are built from them on request. A
 * profile's bytes and digest are set together in withICC, and the JSON form relies on that
 * pairing.
 */
#include "commands/image/core/facts.h"

#include "commands/image/core/sha256.h"

namespace commands {

std::string sha256(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

// Has no default case, so compilers that check enum switches can point out a container added later
// without a name.
std::string encodedFormatName(platform::Container container) {
  switch (container) {
    case platform::Container::heic: return "heic";
    case platform::Container::jpeg: return "jpeg";
    case platform::Container::png: return "png";
    case platform::Container::tiff: return "tiff";
    case platform::Container::gif: return "gif";
    case platform::Container::bmp: return "bmp";
    case platform::Container::webp: return "webp";
    case platform::Container::none: break;
  }
  return "";
}

// Numerator and denominator go out as separate integers, so the fraction reaches the caller
// without rounding.
Json Density::json() const {
  return Json{{"unit", "dpi"},
              {"x_numerator", x.numerator},
              {"x_denominator", x.denominator},
              {"y_numerator", y.numerator},
              {"y_denominator", y.denominator}};
}

Json CreatedIdentity::json() const { return Json{{"device", device}, {"inode", inode}}; }

ImageFacts ImageFacts::withICC(std::string source, std::optional<Bytes> data) const {
  ImageFacts copy = *this;
  // The digest has to be taken before the next line moves the bytes away.
  copy.iccDigest = data ? sha256(*data) : std::string();
  copy.iccData = std::move(data);
  copy.iccSource = std::move(source);
  return copy;
}

Json ImageFacts::json() const {
  // Presence of the bytes decides, not the digest string: without a profile the digest is null and
  // the size 0, while the source is still reported.
  Json icc{{"source", iccSource},
           {"sha256", iccData ? Json(iccDigest) : Json(nullptr)},
           {"bytes", iccData ? static_cast<std::uint64_t>(iccData->size()) : std::uint64_t{0}}};
  return Json{{"encoded_format", encodedFormat},
              {"width", width},
              {"height", height},
              {"oriented_width", orientedWidth},
              {"oriented_height", orientedHeight},
              {"frame_count", 1},
              {"bit_depth", bitDepth},
              {"color_model", colorModel},
              {"has_alpha", hasAlpha},
              {"orientation", orientation},
              {"canonical_pixel_format", "rgba8-srgb"},
              {"canonical_pixel_sha256", canonicalPixelDigest},
              {"icc", std::move(icc)},
              {"density", density ? density->json() : Json(nullptr)}};
}

}  // namespace commands
