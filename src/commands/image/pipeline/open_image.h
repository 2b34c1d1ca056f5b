// Opening one image file of a conversion or inspection: the pinned file read whole
// (file_access.h), header-checked (header_check.h), and given the exact ICC profile,
// colour space and declared density its kind's readers find.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/image/core/facts.h"
#include "commands/image/core/profiles.h"
#include "commands/image/pipeline/header_check.h"
#include "platform/image/color.h"
#include "platform/image/image_source.h"

namespace commands {

struct OpenedImage {
  // Heap-held so the decoder's view of the bytes survives moves of the record.
  std::unique_ptr<const Bytes> data;
  std::unique_ptr<platform::ImageSource> source;  // over *data
  platform::Container container = platform::Container::none;
  std::string releasedFileDigest;  // SHA-256 of the file's bytes, once they are released
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t orientation = 1;
  std::string colorModel;  // platform::property::colorModelRGB or colorModelGray
  std::unique_ptr<platform::ColorProfile> colorSpace;
  Bytes iccData;
  std::string iccSource;  // "embedded" or "missing"
  std::optional<Density> density;
  // HEIC pixels decoded while looking for the profile, kept for the pixel stage; upright
  // already when the decoder could turn them as it wrote them.
  std::optional<platform::DecodedImage> decoded;
};

// Gives back the file's bytes and the decoder once the pixels are decoded: what the
// headers said and the bytes' digest stay, a second decode is impossible.
void releaseFile(OpenedImage& opened);

// The colour refusals the kind's profile reader gives when the file is opened
// (OpenedImage::iccData, ::colorSpace) that its header already shows; for a HEIC, a
// colour model other than RGB, or declared colour that makes no usable profile. Nothing
// when it cannot tell, or without colour management (whose absence the conversion
// reports). Throws ImageHelperError.
void checkHeaderColour(const platform::ImageSource& source, const ImageHeader& header, const ImageKind& kind);

// `profileBeforePixels`, when given, is called with the profile bytes the image will
// have (OpenedImage::iccData) when they are known before its pixels are decoded (a HEIC
// that declares its colour): work on them can start beside the decode.
OpenedImage openImage(const std::string& path, const ImageKind& expected, const CreatedIdentity& expectedIdentity,
                      const ImageLimits& limits, const std::function<void(const Bytes&)>& profileBeforePixels = {});

}  // namespace commands
