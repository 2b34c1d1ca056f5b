// The header check every image passes before conversion, and batch probing.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "frame/json.h"
#include "image/protocol/validation.h"
#include "platform/image_source.h"

struct ImageHeader {
  Json properties;
  std::int64_t width;
  std::int64_t height;
  std::string colorModel;  // platform::property::colorModelRGB or colorModelGray
  std::int64_t orientation;
};

// Checks, in order: type, image count, HDR data (not for PNG), depth/portrait data
// (HEIC only), properties, dimensions, pixel limit, 8-bit opaque components, colour
// model, orientation. Throws ImageHelperError with the first failure.
ImageHeader checkImageHeader(const platform::ImageSource& source, const std::string& expectedType,
                             std::int64_t maxPixels);

struct ProbeHeader {
  std::int64_t pixels;
  std::int64_t frames;
};
struct ProbeRefusal {
  std::string code;
  std::string message;
};
using ProbeVerdict = std::variant<ProbeHeader, ProbeRefusal>;

// Never throws: every failure becomes a refusal with its reply code.
ProbeVerdict probeImage(const ProbeItem& item, std::int64_t maxPixels);

// One verdict per item, in item order, probed on at most 8 threads.
std::vector<ProbeVerdict> probeImages(const std::vector<ProbeItem>& items, std::int64_t maxPixels);

// The reply object of one item.
Json probeItemJson(const ProbeItem& item, const ProbeVerdict& verdict);
