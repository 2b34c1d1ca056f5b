/*
 * Decides from an image's header alone whether it may be converted, and does so for single files
 * or whole batches. checkImageHeader throws at the first rule an image breaks; probeImage opens a
 * path, runs that check and turns the outcome into a verdict. probeImages spreads the items over
 * threads that write into one preallocated vector, and probeItemJson renders a verdict for the
 * reply. Because probeImage catches what the check throws, one bad image does not stop the rest of
 * the batch.
 */
#include "image/protocol/probe.h"

#include <algorithm>
#include <thread>

#include "frame/numbers.h"
#include "image/protocol/errors.h"

namespace {

namespace property = platform::property;
using platform::AuxiliaryKind;

constexpr std::size_t maxProbeWorkers = 8;

// Returns a pointer into properties, so it must not outlive that object or a change to it; null
// means the key is absent.
const Json* find(const Json& properties, const char* key) {
  auto found = properties.find(key);
  return found == properties.end() ? nullptr : &*found;
}

// An absent key or a value that is not a boolean counts as false, so the checks below refuse only
// on an explicit true.
bool isTrue(const Json& properties, const char* key) {
  const Json* value = find(properties, key);
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

ImageHeader checkImageHeader(const platform::ImageSource& source, const std::string& expectedType,
                             std::int64_t maxPixels) {
  // The empty type is tested on its own so that unrecognised data is refused even if expectedType
  // is empty too.
  if (source.type().empty() || source.type() != expectedType)
    throw ImageHelperError::unsupported("unexpected image format");
  if (source.count() != 1) throw ImageHelperError::unsupported("Holds several images.");
  if (expectedType != pngType &&
      (source.hasAuxiliary(AuxiliaryKind::hdrGainMap) || source.hasAuxiliary(AuxiliaryKind::isoGainMap)))
    throw ImageHelperError::unsupported("HDR photo; converting would drop its HDR data.");
  if (expectedType == heicType &&
      (source.hasAuxiliary(AuxiliaryKind::depth) || source.hasAuxiliary(AuxiliaryKind::disparity) ||
       source.hasAuxiliary(AuxiliaryKind::portraitEffectsMatte)))
    throw ImageHelperError::unsupported("Holds depth or portrait data; converting would drop it.");

  const Json* properties = source.properties();
  if (!properties) throw ImageHelperError::unreadable("image dimensions are missing");
  const auto width = positiveInteger(*properties, property::pixelWidth);
  const auto height = positiveInteger(*properties, property::pixelHeight);
  if (!width || !height) throw ImageHelperError::unreadable("image dimensions are missing");
  // The quotient rounds down, yet the test stays exact: with a limit of 100 and a height of 15 it
  // is 6, so width 7 (105 pixels) is refused and width 6 (90 pixels) passes.
  if (*width > maxPixels / *height) throw ImageHelperError::pixels(*width * *height, maxPixels);

  const auto depth = positiveInteger(*properties, property::depth);
  // depth is an optional, and an empty one compares unequal to 8, so a missing depth is refused as
  // well.
  if (depth != 8 || isTrue(*properties, property::isFloat) || isTrue(*properties, property::isIndexed) ||
      isTrue(*properties, property::hasAlpha))
    throw ImageHelperError::unsupported("only opaque 8-bit component images are supported");

  const Json* model = find(*properties, property::colorModel);
  if (!model || !model->is_string() || (*model != property::colorModelRGB && *model != property::colorModelGray))
    throw ImageHelperError::unsupported("only RGB and grayscale images are supported");

  // An absent or non-numeric orientation means 1. The negated range test also catches NaN, and a
  // fraction is cut off: 8.5 passes as 8, while 9 is refused.
  std::int64_t orientation = 1;
  if (const Json* value = find(*properties, property::orientation); value && value->is_number()) {
    const double number = value->get<double>();
    if (!(number >= 1 && number < 9)) throw ImageHelperError::unsupported("invalid_orientation");
    orientation = static_cast<std::int64_t>(number);
  }
  // The properties are copied, so the header stays usable after the source is gone.
  return ImageHeader{*properties, *width, *height, model->get<std::string>(), orientation};
}

ProbeVerdict probeImage(const ProbeItem& item, std::int64_t maxPixels) {
  try {
    auto source = platform::ImageSource::openPath(item.path);
    if (!source) throw ImageHelperError::unreadable("ImageIO cannot open the image");
    ImageHeader header = checkImageHeader(*source, item.expectedType, maxPixels);
    // The check has already refused every count but 1, so frames is 1 here, and the product is at
    // most maxPixels.
    return ProbeHeader{header.width * header.height, static_cast<std::int64_t>(source->count())};
  } catch (const ImageHelperError& error) {
    // The command word matters only for cases without a fixed code: a file that cannot be opened
    // becomes "conversion_failed", one that is too large "limit_pixels".
    return ProbeRefusal{protocolErrorCode(error, "probe_images"), error.message()};
  } catch (...) {
    return ProbeRefusal{"conversion_failed", foreignErrorMessage};
  }
}

std::vector<ProbeVerdict> probeImages(const std::vector<ProbeItem>& items, std::int64_t maxPixels) {
  // Each slot starts as a refusal, because a default-made verdict would hold a ProbeHeader and
  // read as a success.
  std::vector<ProbeVerdict> verdicts(items.size(), ProbeRefusal{"conversion_failed", "the image was not probed"});
  const std::size_t workers = std::min(items.size(), maxProbeWorkers);
  // Worker w owns the slots w, w + W, w + 2W, ...: no slot is shared, so no lock.
  auto work = [&](std::size_t worker) {
    // With 20 items and 8 workers, worker 3 probes items 3, 11 and 19.
    for (std::size_t i = worker; i < items.size(); i += workers) verdicts[i] = probeImage(items[i], maxPixels);
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  // Starts at 1 because the calling thread does the share of worker 0 itself. The threads use this
  // function's locals by reference, so they must be joined before it returns.
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  if (workers > 0) work(0);
  for (auto& thread : threads) thread.join();
  return verdicts;
}

Json probeItemJson(const ProbeItem& item, const ProbeVerdict& verdict) {
  if (const auto* header = std::get_if<ProbeHeader>(&verdict))
    return Json{{"path", item.path}, {"ok", true}, {"pixels", header->pixels}, {"frames", header->frames}};
  const auto& refusal = std::get<ProbeRefusal>(verdict);
  return Json{{"path", item.path}, {"ok", false}, {"code", refusal.code}, {"message", refusal.message}};
}
