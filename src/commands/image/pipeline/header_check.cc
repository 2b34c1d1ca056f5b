/*
 * Decides from a source's container, image count, auxiliary data and property record whether the
 * image may go on, and hands back its size, colour model and orientation. Each failed test throws,
 * so later steps rely on earlier ones: the pixel limit divides by a height already known to be
 * positive.
 */
#include "commands/image/pipeline/header_check.h"

#include "base/json_fields.h"
#include "commands/image/core/image_error.h"

namespace commands {

namespace {

namespace property = platform::property;
using base::member;
using base::positiveInteger;
using platform::Auxiliary;
using platform::Container;

// A missing key or a value that is not a boolean counts as false.
bool isTrue(const Json& properties, const char* key) {
  const Json* value = member(properties, key);
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

ImageHeader checkImageHeader(const platform::ImageSource& source, const ImageKind& expected, std::int64_t maxPixels) {
  if (source.container() == Container::none || source.container() != expected.container)
    throw ImageHelperError::unsupported("unexpected image format");
  if (source.count() != 1) throw ImageHelperError::unsupported("Holds several images.");
  const platform::AuxiliarySet auxiliary = source.auxiliary();
  if (expected.refusesHdr && auxiliary.hasAny({Auxiliary::hdrGainMap, Auxiliary::isoGainMap}))
    throw ImageHelperError::unsupported("HDR photo; converting would drop its HDR data.");
  if (expected.refusesDepth && auxiliary.hasAny({Auxiliary::depth, Auxiliary::disparity, Auxiliary::portraitMatte}))
    throw ImageHelperError::unsupported("Holds depth or portrait data; converting would drop it.");

  const Json* properties = source.properties();
  if (!properties) throw ImageHelperError::unreadable("image dimensions are missing");
  const auto width = positiveInteger(*properties, property::pixelWidth);
  const auto height = positiveInteger(*properties, property::pixelHeight);
  if (!width || !height) throw ImageHelperError::unreadable("image dimensions are missing");
  // Integer division decides the same as comparing the product: with a limit of 100 and height 30
  // the quotient is 3, so width 3 passes (90 pixels) and width 4 is refused (120).
  if (*width > maxPixels / *height) throw ImageHelperError::pixels(*width * *height, maxPixels);

  const auto depth = positiveInteger(*properties, property::depth);
  // A missing depth compares unequal to 8 and is refused too.
  if (depth != 8 || isTrue(*properties, property::isFloat) || isTrue(*properties, property::isIndexed) ||
      isTrue(*properties, property::hasAlpha))
    throw ImageHelperError::unsupported("only opaque 8-bit component images are supported");

  const Json* model = member(*properties, property::colorModel);
  if (!model || !model->is_string() || (*model != property::colorModelRGB && *model != property::colorModelGray))
    throw ImageHelperError::unsupported("only RGB and grayscale images are supported");

  std::int64_t orientation = 1;
  // A missing or non-numeric orientation keeps the default of 1.
  if (const Json* value = member(*properties, property::orientation); value && value->is_number()) {
    const double number = value->get<double>();
    // The negated range also refuses NaN, for which both comparisons are false. Fractions are cut
    // off below, so 8.5 becomes 8.
    if (!(number >= 1 && number < 9)) throw ImageHelperError::unsupported("invalid_orientation");
    orientation = static_cast<std::int64_t>(number);
  }
  return ImageHeader{*properties, *width, *height, model->get<std::string>(), orientation};
}

}  // namespace commands
