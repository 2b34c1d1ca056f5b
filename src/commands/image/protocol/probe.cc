#include "commands/image/protocol/probe.h"

#include <algorithm>
#include <thread>

#include "commands/image/pipeline/header_check.h"
#include "commands/image/protocol/error_codes.h"

namespace {

constexpr std::size_t maxProbeWorkers = 8;

}  // namespace

ProbeVerdict probeImage(const ProbeItem& item, std::int64_t maxPixels) {
  try {
    auto source = platform::ImageSource::openPath(item.path);
    if (!source) throw ImageHelperError::unreadable("ImageIO cannot open the image");
    ImageHeader header = checkImageHeader(*source, item.expected, maxPixels);
    return ProbeHeader{header.width * header.height, static_cast<std::int64_t>(source->count())};
  } catch (const ImageHelperError& error) {
    return ProbeRefusal{protocolErrorCode(error, ImageCommand::probe), error.message()};
  } catch (...) {
    return ProbeRefusal{foreignErrorCode(ImageCommand::probe), foreignErrorMessage};
  }
}

std::vector<ProbeVerdict> probeImages(const std::vector<ProbeItem>& items, std::int64_t maxPixels) {
  std::vector<ProbeVerdict> verdicts(items.size(), ProbeRefusal{"conversion_failed", "the image was not probed"});
  const std::size_t workers = std::min(items.size(), maxProbeWorkers);
  // Worker w owns the slots w, w + W, w + 2W, ...: no slot is shared, so no lock.
  auto work = [&](std::size_t worker) {
    for (std::size_t i = worker; i < items.size(); i += workers) verdicts[i] = probeImage(items[i], maxPixels);
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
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
