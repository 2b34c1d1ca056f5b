/*
 * Turns the bytes of an image file into an extract reply, with the checks in order of cost:
 * container, frame count, size from the header, and only then decoding and recognition. The first
 * check that fails ends the work with a "none" reply, so text comes back only after every check
 * has passed.
 */
#include <new>
#include <string>

#include "base/json_fields.h"
#include "base/utf8.h"
#include "commands/extract/readers.h"

namespace commands {

namespace {

// Recognizes the decoded frame and labels what comes back.
Json recognizeFrame(const platform::DecodedImage& frame, std::int64_t maxChars, const ExtractFacilities& facilities,
                    StartMark began) {
  // The view only points into the frame's samples, so the frame has to outlive this call.
  auto recognized = facilities.recognizeText({frame.samples.data(), frame.width, frame.height, frame.components}, 0);
  if (!recognized) return none("unreadable", std::nullopt, 1, began);
  std::string text = base::trimmed(base::validUtf8(*recognized));
  if (text.empty()) return none("no_text", std::nullopt, 1, began);
  // Counted after trimming, so surrounding blanks do not use up the limit; exactly maxChars
  // characters still pass.
  if (base::characterCount(text) > maxChars) return none(std::nullopt, "chars", 1, began);
  return textReply("ocr", "vision", std::move(text), 1, 1, began);
}

}  // namespace

Json extractImage(std::span<const std::uint8_t> bytes, const ExtractLimits& limits,
                  const ExtractFacilities& facilities, StartMark began) {
  std::unique_ptr<platform::ImageSource> source = facilities.openImage(bytes);
  if (!source) return none("unreadable", std::nullopt, 1, began);
  switch (source->container()) {
    case platform::Container::jpeg:
    case platform::Container::png:
    case platform::Container::heic:
    case platform::Container::tiff:
    case platform::Container::gif:
    case platform::Container::bmp:
    case platform::Container::webp:
      break;
    case platform::Container::none:
      return none("unreadable", std::nullopt, 1, began);
  }

  const auto frameCount = static_cast<std::int64_t>(source->count());
  // A count of zero ends here too, and the reply gives the count found as its pages.
  if (frameCount != 1) return none("multi_frame", std::nullopt, frameCount, began);
  const Json* properties = source->properties();
  if (!properties || !properties->is_object()) return none("unreadable", std::nullopt, 1, began);
  const auto width = base::positiveInteger(*properties, platform::property::pixelWidth);
  const auto height = base::positiveInteger(*properties, platform::property::pixelHeight);
  // The division below needs a height above zero. With maxPixels 100 and height 30 the quotient is
  // 3: width 3 (90 pixels) passes, width 4 (120) is refused.
  if (!width || !height) return none("unreadable", std::nullopt, 1, began);
  // width * height > maxPixels without overflow; nothing is decoded before this test.
  if (*width > limits.maxPixels / *height) return none(std::nullopt, "pixels", 1, began);

  // Memory that a header asks for and the process cannot hold makes the file unreadable.
  try {
    // Recognition runs inside the try as well, so running out of memory there gives the same
    // reply.
    auto decoded = source->decode(limits.maxPixels);
    if (!decoded) return none("unreadable", std::nullopt, 1, began);
    return recognizeFrame(*decoded, limits.maxChars, facilities, began);
  } catch (const std::bad_alloc&) {
    return none("unreadable", std::nullopt, 1, began);
  }
}

}  // namespace commands
