/*
 * Checks a batch of images by their headers and reports which could be converted. probeImages
 * gives each item to probeImage on a worker thread, and probeItemJson later turns each verdict
 * into its reply object. A failure stays with its own item, so one bad file does not stop the
 * others.
 */
#include "commands/image/protocol/probe.h"

#include "commands/image/pipeline/header_check.h"
#include "commands/image/pipeline/open_image.h"
#include "commands/image/protocol/error_codes.h"
#include "platform/parallel.h"

namespace commands {

namespace {

constexpr std::size_t maxProbeWorkers = 8;

}  // namespace

ProbeVerdict probeImage(const ProbeItem& item, std::int64_t maxPixels) {
  try {
    auto source = platform::ImageSource::openPath(item.path);
    if (!source) throw ImageHelperError::unreadable("ImageIO cannot open the image");
    ImageHeader header = checkImageHeader(*source, item.profile->source, maxPixels);
    // Nothing called convertible that the conversion refuses for its colour.
    checkHeaderColour(*source, header, item.profile->source);
    // The pixel count covers one frame: a 4000x3000 header reports 12000000, with the number of
    // frames beside it and not multiplied in.
    return ProbeHeader{header.width * header.height, static_cast<std::int64_t>(source->count())};
  } catch (const ImageHelperError& error) {
    return ProbeRefusal{protocolErrorCode(error, ImageCommand::probe), error.message()};
  } catch (...) {
    return ProbeRefusal{foreignErrorCode(ImageCommand::probe), foreignErrorMessage};
  }
}

std::vector<ProbeVerdict> probeImages(const std::vector<ProbeItem>& items, std::int64_t maxPixels) {
  // The vector has its full size before the threads start, so no slot moves while they write.
  std::vector<ProbeVerdict> verdicts(items.size(), ProbeRefusal{"conversion_failed", "the image was not probed"});
  // Each item has its own slot, so no lock; probeImage never throws.
  platform::parallelFor(items.size(), maxProbeWorkers,
                        [&](std::size_t i, std::size_t) { verdicts[i] = probeImage(items[i], maxPixels); });
  return verdicts;
}

Json probeItemJson(const ProbeItem& item, const ProbeVerdict& verdict) {
  if (const auto* header = std::get_if<ProbeHeader>(&verdict))
    return Json{{"path", item.path}, {"ok", true}, {"pixels", header->pixels}, {"frames", header->frames}};
  // The variant has two alternatives, so once get_if has returned null this get cannot throw.
  const auto& refusal = std::get<ProbeRefusal>(verdict);
  return Json{{"path", item.path}, {"ok", false}, {"code", refusal.code}, {"message", refusal.message}};
}

}  // namespace commands
