#include "commands/image/pipeline/open_image.h"

#include "commands/image/core/image_error.h"
#include "commands/image/metadata/jpeg_segments.h"
#include "commands/image/metadata/png_chunks.h"
#include "commands/image/pipeline/file_access.h"
#include "commands/image/pipeline/header_check.h"

namespace commands {

namespace {

namespace property = platform::property;

// The HEIC profile: its ICC, else one built from its nclx colour, else sRGB.
Bytes heicProfile(const std::optional<Bytes>& icc, const std::optional<platform::DecodedImage::Nclx>& nclx) {
  const auto refuse = [] { return ImageHelperError::unsupported("HEIC requires a bounded RGB color profile"); };
  // A profile that is present but empty or too large is refused; it does not fall back to the nclx
  // colour or to sRGB.
  if (icc) {
    if (icc->empty() || icc->size() > maxICCProfileBytes) throw refuse();
    return *icc;
  }
  if (nclx) {
    auto built = platform::nclxProfileBytes(nclx->primaries, nclx->transfer);
    if (!built) throw refuse();
    return std::move(*built);
  }
  auto srgb = platform::srgbProfileBytes();
  if (!srgb) throw refuse();
  return Bytes(srgb->begin(), srgb->end());
}

// The colour space of an image's profile, with the components its colour model has.
std::unique_ptr<platform::ColorProfile> colourSpaceOf(const Bytes& icc, bool rgb) {
  auto space = platform::ColorProfile::fromICC(icc);
  if (!space) throw ImageHelperError::unsupported("malformed_icc");
  if (space->components() != (rgb ? 3 : 1)) throw ImageHelperError::unsupported("incompatible_icc");
  return space;
}

// Rounds each axis to what a PNG can hold, so that a source and the PNG made from it can be
// compared exactly: 300 DPI becomes 1499997/5000, and reading that back as 299.9994 gives the same
// fraction. With just one usable axis there is no density.
std::optional<Density> pngRuleDensity(const Json& properties) {
  const auto find = [&](const char* key) -> const Json* {
    auto found = properties.find(key);
    return found == properties.end() ? nullptr : &*found;
  };
  const auto x = finitePositiveDouble(find(property::dpiWidth));
  const auto y = finitePositiveDouble(find(property::dpiHeight));
  if (!x || !y) return std::nullopt;
  return Density{pngRepresentableDPI(*x), pngRepresentableDPI(*y)};
}

// A HEIC's profile is the colour of its pixels: they are decoded here (upright, as
// every use wants them) and kept for the pixel stage.
Bytes heicDecodedProfile(OpenedImage& opened, bool rgb, std::int64_t maxPixels,
                         const std::function<void(const Bytes&)>& profileBeforePixels) {
  if (!rgb) throw ImageHelperError::unsupported("HEIC requires a bounded RGB color profile");
  const auto declared = opened.source->declaredColour();
  std::optional<Bytes> early;
  if (declared && profileBeforePixels) {
    // Refusals wait for the pixels' own colour, so that they come in their usual order.
    try {
      early = heicProfile(declared->icc, declared->nclx);
    } catch (const ImageHelperError&) {
    }
    if (early) profileBeforePixels(*early);
  }
  bool damaged = false;
  opened.decoded = opened.source->decode(maxPixels, &damaged, /*upright=*/true);
  if (!opened.decoded && damaged) throw ImageHelperError::unreadable(damagedImageMessage);
  if (!opened.decoded) throw ImageHelperError::unsupported("HEIC requires a bounded RGB color profile");
  // An nclx profile is built, not read: made once when the pixels have the declared colour.
  return early && declared->icc == opened.decoded->icc && declared->nclx == opened.decoded->nclx
             ? std::move(*early)
             : heicProfile(opened.decoded->icc, opened.decoded->nclx);
}

// The profile the kind's reader finds in the file, or nothing when it carries none.
std::optional<Bytes> embeddedProfile(OpenedImage& opened, const Bytes& data, const ImageKind& kind, bool rgb,
                                     std::int64_t maxPixels, const std::function<void(const Bytes&)>& profileBeforePixels) {
  switch (kind.profile) {
    case ProfileReader::jpegSegments: return jpegICCProfile(data);
    case ProfileReader::pngChunks: return pngICCProfile(data);
    case ProfileReader::heicDecoded: return heicDecodedProfile(opened, rgb, maxPixels, profileBeforePixels);
  }
  return std::nullopt;
}

// OpenedImage::iccData, ::iccSource and ::colorSpace: the file's own profile, else sRGB
// for an untagged RGB file where the kind allows one.
void readProfile(OpenedImage& opened, const Bytes& data, const ImageKind& kind, std::int64_t maxPixels,
                 const std::function<void(const Bytes&)>& profileBeforePixels) {
  const bool rgb = opened.colorModel == property::colorModelRGB;
  if (auto profile = embeddedProfile(opened, data, kind, rgb, maxPixels, profileBeforePixels)) {
    opened.iccData = std::move(*profile);
    opened.iccSource = "embedded";
  } else if (kind.requiresProfile) {
    // Only outputs this helper wrote require one: its absence is their fault.
    throw ImageHelperError::output("PNG has no embedded ICC profile");
  } else if (!rgb) {
    throw ImageHelperError::unsupported("unprofiled_grayscale");
  } else {
    auto srgb = platform::srgbProfileBytes();
    if (!srgb) throw ImageHelperError::output("the system sRGB profile is unavailable");
    opened.iccData.assign(srgb->begin(), srgb->end());
    opened.iccSource = "missing";
  }
  opened.colorSpace = colourSpaceOf(opened.iccData, rgb);
}

std::optional<Density> readDensity(DensityReader reader, const Json& properties) {
  switch (reader) {
    case DensityReader::jpegRule: return jpegDensity(properties);
    case DensityReader::pngRule: return pngRuleDensity(properties);
  }
  return std::nullopt;
}

}  // namespace

void releaseFile(OpenedImage& opened) {
  // The digest has to be taken while the bytes are still there. On a second call data is empty, so
  // the first digest is kept.
  if (opened.data) opened.releasedFileDigest = sha256(*opened.data);
  // The source was opened on these bytes, so it is dropped before them.
  opened.source.reset();
  opened.data.reset();
}

void checkHeaderColour(const platform::ImageSource& source, const ImageHeader& header, const ImageKind& kind) {
  if (kind.profile != ProfileReader::heicDecoded || platform::missingColorManagement()) return;
  if (header.colorModel != property::colorModelRGB)
    throw ImageHelperError::unsupported("HEIC requires a bounded RGB color profile");
  const auto declared = source.declaredColour();
  if (declared) colourSpaceOf(heicProfile(declared->icc, declared->nclx), /*rgb=*/true);
}

OpenedImage openImage(const std::string& path, const ImageKind& expected, const CreatedIdentity& expectedIdentity,
                      const ImageLimits& limits, const std::function<void(const Bytes&)>& profileBeforePixels) {
  if (limits.maxInputBytes < 1 || limits.maxOutputBytes < 1 || limits.maxPixels < 1)
    throw ImageHelperError::request("image limits must be positive");
  auto data = std::make_unique<const Bytes>(readPinnedFile(path, expectedIdentity, limits.maxInputBytes));

  OpenedImage opened;
  opened.source = platform::ImageSource::openBytes(*data);
  if (!opened.source) throw ImageHelperError::unreadable("ImageIO cannot open the image");
  const ImageHeader header = checkImageHeader(*opened.source, expected, limits.maxPixels);
  opened.container = opened.source->container();
  opened.width = header.width;
  opened.height = header.height;
  opened.orientation = header.orientation;
  opened.colorModel = header.colorModel;
  // Without colour management every profile would look malformed: blame the installation.
  if (auto problem = platform::missingColorManagement())
    throw ImageHelperError::output("the installation is incomplete: " + *problem);
  readProfile(opened, *data, expected, limits.maxPixels, profileBeforePixels);
  opened.density = readDensity(expected.density, header.properties);
  opened.data = std::move(data);
  return opened;
}

}  // namespace commands
