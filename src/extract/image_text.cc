// extractImage: one frame, its size known from the header before anything is decoded,
// recognized as stored (the orientation is not applied).
#include <string>

#include "extract/extract.h"
#include "extract/text.h"
#include "frame/numbers.h"
#include "platform/image_source.h"
#include "platform/ocr.h"

namespace {


Json tiffProperties(const platform::TiffImage& tiff) {
  Json properties = Json::object();
  if (tiff.width() > 0) properties[platform::property::pixelWidth] = tiff.width();
  if (tiff.height() > 0) properties[platform::property::pixelHeight] = tiff.height();
  return properties;
}

// Steps 6 to 10, shared by both decoders: recognize the decoded frame and label it.
Json recognizeFrame(const platform::PixelView& pixels, std::int64_t maxChars, StartMark began) {
  auto recognized = platform::recognizeText(pixels);
  if (!recognized) return none("unreadable", std::nullopt, 1, began);
  std::string text = trimmed(validUtf8(*recognized));
  if (text.empty()) return none("no_text", std::nullopt, 1, began);
  if (characterCount(text) > maxChars) return none(std::nullopt, "chars", 1, began);
  return textReply("ocr", "vision", std::move(text), 1, 1, began);
}

}  // namespace

Json extractImage(const FileAddress& address, std::int64_t maxChars, std::int64_t maxPixels, StartMark began) {
  auto file = openChecked(address);
  if (!file) return none("unreadable", std::nullopt, 1, began);
  auto bytes = readWhole(*file, address.size);
  if (!bytes) return none("unreadable", std::nullopt, 1, began);

  // JPEG, PNG and HEIC through the image source; TIFF through the OCR module's libtiff.
  std::unique_ptr<platform::ImageSource> source = platform::ImageSource::openBytes(*bytes);
  std::unique_ptr<platform::TiffImage> tiff;
  Json tiffFacts;
  std::int64_t frameCount = 0;
  const Json* properties = nullptr;
  if (source && !source->type().empty()) {
    frameCount = static_cast<std::int64_t>(source->count());
    properties = source->properties();
  } else if (platform::looksLikeTiff(*bytes) && (tiff = platform::TiffImage::open(*bytes))) {
    frameCount = tiff->frameCount();
    tiffFacts = tiffProperties(*tiff);
    properties = &tiffFacts;
  } else {
    return none("unreadable", std::nullopt, 1, began);
  }

  if (frameCount != 1) return none("multi_frame", std::nullopt, frameCount, began);
  if (!properties || !properties->is_object()) return none("unreadable", std::nullopt, 1, began);
  const auto width = positiveInteger(*properties, platform::property::pixelWidth);
  const auto height = positiveInteger(*properties, platform::property::pixelHeight);
  if (!width || !height) return none("unreadable", std::nullopt, 1, began);
  // width * height > maxPixels without overflow; nothing is decoded before this test.
  if (*width > maxPixels / *height) return none(std::nullopt, "pixels", 1, began);

  if (tiff) {
    auto frame = tiff->decode(maxPixels);
    if (!frame) return none("unreadable", std::nullopt, 1, began);
    return recognizeFrame({frame->samples.data(), frame->width, frame->height, frame->components}, maxChars, began);
  }
  auto decoded = source->decode(maxPixels);
  if (!decoded) return none("unreadable", std::nullopt, 1, began);
  return recognizeFrame({decoded->samples.data(), decoded->width, decoded->height, decoded->components}, maxChars,
                        began);
}
