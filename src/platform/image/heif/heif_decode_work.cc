#include "platform/image/heif/heif_decode_work.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/image/heif/heif_hevc.h"

namespace platform::heif {

namespace {

// Decoding work beyond the output frame: grid tiles overhang it, alpha is decoded too.
constexpr std::int64_t decodeSlackPixels = 16 << 20;

// Pixels the decoder works on for an item: for each coded input, its 'ispe' or the
// largest picture its parameter sets declare, whichever is larger: libde265 allocates
// and decodes the picture its sequence parameter set names, whatever 'ispe' says. Each
// derivation adds the canvas its data declares, which libheif allocates just as blindly.
// An input used several times is read once. A structure with more inputs, or more item
// data to read, than any real file counts as too many pixels.
class DecodeWork {
 public:
  static constexpr std::int64_t tooMany = std::int64_t(1) << 62;

  DecodeWork(const KorvaneByteReader& reader, const Container& container)
      : reader_(reader),
        meta_(container.meta),
        container_(container),
        readBudget_(readBudgetOf(reader)) {}

  std::int64_t pixels(std::uint32_t root) {
    constexpr std::size_t maxVisits = 4096;
    std::vector<std::pair<std::uint32_t, int>> pending = {{root, 0}};
    std::size_t visits = 0;
    std::int64_t total = 0;
    while (!pending.empty()) {
      if (++visits > maxVisits || pending.size() > maxVisits) return tooMany;
      const auto [item, depth] = pending.back();
      pending.pop_back();
      const ItemInfo* info = meta_.item(item);
      if (!info) continue;
      if (info->type != fourcc("hvc1")) {
        if (depth >= 4) return tooMany;
        if (const auto canvas = derivationOf(reader_, container_, item)) {
          total = add(total, area(canvas->width, canvas->height));
        }
        for (std::uint32_t input : meta_.referencedBy(item, fourcc("dimg"))) pending.push_back({input, depth + 1});
        continue;
      }
      total = add(total, codedPicture(item));
    }
    return total;
  }

 private:
  // Sizes from the file are up to 32 bits each: their products and sums saturate.
  static std::int64_t area(std::int64_t width, std::int64_t height) {
    return width > 0 && height > tooMany / width ? tooMany : width * height;
  }
  static std::int64_t add(std::int64_t total, std::int64_t pixels) {
    return pixels > tooMany - total ? tooMany : total + pixels;
  }

  std::int64_t codedPicture(std::uint32_t item) {
    if (auto known = known_.find(item); known != known_.end()) return known->second;
    // The first 'ispe' that can be read.
    std::optional<std::int64_t> ispePixels;
    for (const Property* property : meta_.propertiesOf(item)) {
      if (property->type != fourcc("ispe")) continue;
      if (const auto extent = parseImageExtent(property->payload)) {
        ispePixels = area(extent->width, extent->height);
        break;
      }
    }
    std::vector<std::uint8_t> data;
    if (const ItemLocation* location = meta_.location(item)) {
      data = itemData(reader_, container_, *location, readBudget_ == UINT64_MAX ? UINT64_MAX : readBudget_ + 1);
      if (data.size() > readBudget_) return known_[item] = tooMany;
      readBudget_ -= data.size();
    }
    return known_[item] = std::max(ispePixels.value_or(0), largestSequencePicture(hevcConfigOf(meta_, item), data));
  }

  const KorvaneByteReader& reader_;
  const MetaRecords& meta_;
  const Container& container_;
  std::uint64_t readBudget_;
  std::map<std::uint32_t, std::int64_t> known_;
};

}  // namespace

bool tooMuchDecodeWork(const KorvaneByteReader& reader, const Container& container, std::int64_t maxPixels) {
  DecodeWork decodeWork(reader, container);
  std::int64_t work = decodeWork.pixels(container.primary);
  for (std::uint32_t auxiliary : container.meta.referencing(container.primary, fourcc("auxl"))) {
    work = std::min(work + decodeWork.pixels(auxiliary), DecodeWork::tooMany);
  }
  const std::int64_t workLimit = maxPixels > (INT64_MAX - decodeSlackPixels) / 2 ? INT64_MAX
                                                                                  : 2 * maxPixels + decodeSlackPixels;
  return work > workLimit;
}

}  // namespace platform::heif
