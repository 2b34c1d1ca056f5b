// The header check every image passes before it is converted, inspected or probed:
// what the source's headers say, measured against the protocol's rules, before any
// pixel is decoded.
#pragma once
#include <cstdint>
#include <string>

#include "base/json.h"
#include "commands/image/core/profiles.h"
#include "platform/image/image_source.h"

namespace commands {

struct ImageHeader {
  Json properties;
  std::int64_t width;
  std::int64_t height;
  std::string colorModel;  // platform::property::colorModelRGB or colorModelGray
  std::int64_t orientation;
};

// Checks, in order: the kind's container, image count, HDR data and depth/portrait data
// (where the kind refuses them), properties, dimensions, pixel limit, 8-bit opaque
// components, colour model, orientation. Throws ImageHelperError with the first failure.
ImageHeader checkImageHeader(const platform::ImageSource& source, const ImageKind& expected, std::int64_t maxPixels);

}  // namespace commands
