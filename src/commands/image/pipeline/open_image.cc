#include "commands/image/pipeline/open_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "base/unique_fd.h"
#include "commands/image/core/image_error.h"
#include "commands/image/metadata/jpeg_segments.h"
#include "commands/image/metadata/png_chunks.h"
#include "commands/image/pipeline/file_access.h"
#include "commands/image/pipeline/header_check.h"

namespace commands {

namespace {

namespace property = platform::property;
using platform::Container;

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The HEIC profile: its ICC, else one built from its nclx colour, else sRGB.
Bytes heicProfile(const std::optional<Bytes>& icc, const std::optional<platform::DecodedImage::Nclx>& nclx) {
  const auto refuse = [] { return ImageHelperError::unsupported("HEIC requires a bounded RGB color profile"); };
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

}  // namespace

void releaseFile(OpenedImage& opened) {
  if (opened.data) opened.releasedFileDigest = sha256(*opened.data);
  opened.source.reset();
  opened.data.reset();
}

void checkHeicHeaderColour(const platform::ImageSource& source, const ImageHeader& header) {
  if (platform::missingColorManagement()) return;
  if (header.colorModel != property::colorModelRGB)
    throw ImageHelperError::unsupported("HEIC requires a bounded RGB color profile");
  const auto declared = source.declaredColour();
  if (declared) colourSpaceOf(heicProfile(declared->icc, declared->nclx), /*rgb=*/true);
}

OpenedImage openImage(const std::string& path, Container expected, const CreatedIdentity& expectedIdentity,
                      const ImageLimits& limits, DensityEncoding densityEncoding,
                      const std::function<void(const Bytes&)>& profileBeforePixels) {
  if (limits.maxInputBytes < 1 || limits.maxOutputBytes < 1 || limits.maxPixels < 1)
    throw ImageHelperError::request("image limits must be positive");
  ImageParent parent = openImageParent(path);
  base::UniqueFd file(::openat(parent.directory.get(), parent.leaf.c_str(), imageFileFlags()));
  if (!file.valid()) throw ImageHelperError::unreadable("cannot open the expected input file");

  struct stat first;
  if (fstat(file.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_nlink != 1 ||
      static_cast<std::uint64_t>(first.st_dev) != expectedIdentity.device ||
      static_cast<std::uint64_t>(first.st_ino) != expectedIdentity.inode || first.st_size < 0)
    throw ImageHelperError::request("input does not match its expected regular-file identity");
  if (first.st_size > limits.maxInputBytes) throw ImageHelperError::limit(Limit::inputBytes);

  base::ReadAll read = base::readAll(file.get(), static_cast<std::uint64_t>(limits.maxInputBytes),
                                     static_cast<std::size_t>(first.st_size));
  if (read.status == base::ReadAll::Status::tooLarge) throw ImageHelperError::limit(Limit::inputBytes);
  if (read.status != base::ReadAll::Status::ok) throw ImageHelperError::unreadable("cannot read input bytes");
  auto data = std::make_unique<const Bytes>(std::move(read.bytes));

  struct stat second;
  if (fstat(file.get(), &second) != 0 || second.st_dev != first.st_dev || second.st_ino != first.st_ino ||
      second.st_size != first.st_size || !sameTime(second.st_mtim, first.st_mtim) ||
      !sameTime(second.st_ctim, first.st_ctim) || second.st_mode != first.st_mode ||
      data->size() != static_cast<std::uint64_t>(first.st_size))
    throw ImageHelperError::unreadable("input changed while it was read");

  verifyImagePath(path, descriptorIdentity(parent.directory), expectedIdentity);

  OpenedImage opened;
  opened.source = platform::ImageSource::openBytes(*data);
  if (!opened.source) throw ImageHelperError::unreadable("ImageIO cannot open the image");
  const ImageHeader header = checkImageHeader(*opened.source, expected, limits.maxPixels);
  opened.container = opened.source->container();
  opened.width = header.width;
  opened.height = header.height;
  opened.orientation = header.orientation;
  opened.colorModel = header.colorModel;
  const bool rgb = header.colorModel == property::colorModelRGB;
  // Without colour management every profile would look malformed: blame the installation.
  if (auto problem = platform::missingColorManagement())
    throw ImageHelperError::output("the installation is incomplete: " + *problem);

  std::optional<Bytes> profile;
  switch (expected) {
    case Container::jpeg:
      profile = jpegICCProfile(*data);
      break;
    case Container::heic: {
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
      // Every use of an HEIC's pixels wants them upright.
      opened.decoded = opened.source->decode(limits.maxPixels, &damaged, /*upright=*/true);
      if (!opened.decoded && damaged) throw ImageHelperError::unreadable(damagedImageMessage);
      if (!opened.decoded) throw ImageHelperError::unsupported("HEIC requires a bounded RGB color profile");
      // An nclx profile is built, not read: made once when the pixels have the declared colour.
      profile = early && declared->icc == opened.decoded->icc && declared->nclx == opened.decoded->nclx
                    ? std::move(*early)
                    : heicProfile(opened.decoded->icc, opened.decoded->nclx);
      break;
    }
    case Container::png:
      profile = pngICCProfile(*data);
      break;
    case Container::tiff:
    case Container::gif:
    case Container::bmp:
    case Container::webp:
    case Container::none:
      throw ImageHelperError::unsupported("unexpected image format");  // the header check refused these already
  }

  if (profile) {
    opened.iccData = std::move(*profile);
    opened.iccSource = "embedded";
  } else if (expected == Container::png) {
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

  if (expected == Container::heic || densityEncoding == DensityEncoding::jpeg) {
    opened.density = jpegDensity(header.properties);
  } else {
    opened.density = pngRuleDensity(header.properties);
  }
  opened.data = std::move(data);
  return opened;
}

}  // namespace commands
