/*
 * Fetches frame 0 of an opened image and turns it upright. orientedImage passes the frame from
 * storedFrame to upright, which compares its size with the opened image's and calls
 * applyOrientation only when a turn is still due. The frame's appliedOrientation carries that
 * state: 1 means nothing has been turned yet.
 */
#include "commands/image/pipeline/orientation.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "commands/image/core/image_error.h"
#include "platform/image/orientation.h"
#include "platform/parallel.h"
#include "platform/system.h"

namespace commands {

platform::DecodedImage storedFrame(OpenedImage& opened) {
  // The exchange empties the optional as the frame moves out. A plain move would leave it engaged,
  // and a second call would return the moved-from frame instead of decoding.
  if (opened.decoded) return std::move(*std::exchange(opened.decoded, std::nullopt));
  bool damaged = false;
  if (!opened.source) throw ImageHelperError::unreadable("ImageIO cannot decode the image");
  auto decoded = opened.source->decode(INT64_MAX, &damaged);
  // Damage is tested before the general failure, which would otherwise hide its message.
  if (!decoded && damaged) throw ImageHelperError::unreadable(damagedImageMessage);
  if (!decoded) throw ImageHelperError::unreadable("ImageIO cannot decode the image");
  return std::move(*decoded);
}

platform::DecodedImage applyOrientation(const platform::DecodedImage& stored, std::int64_t orientation) {
  if (orientation < 1 || orientation > 8) throw ImageHelperError::unsupported("invalid_orientation");
  const auto W = static_cast<std::size_t>(stored.width);
  const auto H = static_cast<std::size_t>(stored.height);
  // Orientations 5 to 8 exchange the axes: a stored 4x3 frame with orientation 6 comes out 3x4.
  const bool swaps = orientation >= 5;
  platform::DecodedImage out;
  out.width = swaps ? stored.height : stored.width;
  out.height = swaps ? stored.width : stored.height;
  out.components = stored.components;
  out.icc = stored.icc;
  out.nclx = stored.nclx;
  out.appliedOrientation = orientation;
  out.samples.resize(stored.samples.size());
  // Bands of 64 rows are shared out between threads; every pixel has one place, so no
  // two threads write the same bytes.
  constexpr std::size_t band = 64;
  const std::size_t stride = W * static_cast<std::size_t>(stored.components);
  // The band count rounds up: 130 rows give (130 + 63) / 64 = 3 bands, the last holding rows 128
  // and 129.
  platform::parallelFor((H + band - 1) / band, platform::pixelWorkerThreads(), [&](std::size_t b, std::size_t) {
    const std::size_t y = b * band;
    const std::uint8_t* in = stored.samples.data() + y * stride;
    const std::size_t rows = std::min(band, H - y);
    if (stored.components == 3) {
      platform::placeUpright<3>(in, stride, 0, y, W, rows, W, H, orientation, out.samples.data());
    } else {
      platform::placeUpright<1>(in, stride, 0, y, W, rows, W, H, orientation, out.samples.data());
    }
  });
  return out;
}

platform::DecodedImage orientedImage(OpenedImage& opened) { return upright(storedFrame(opened), opened); }

platform::DecodedImage upright(platform::DecodedImage decoded, const OpenedImage& opened) {
  const std::int64_t turnedBy = decoded.appliedOrientation;
  const bool swapped = turnedBy >= 5;
  // A frame the decoder turned must match the opened size with its sides exchanged for 5 to 8. An
  // opened 4x3 image with orientation 6 is accepted as 4x3 unturned or 3x4 turned.
  if ((turnedBy != 1 && turnedBy != opened.orientation) || decoded.width != (swapped ? opened.height : opened.width) ||
      decoded.height != (swapped ? opened.width : opened.height))
    throw ImageHelperError::unreadable("ImageIO decoded unexpected pixel dimensions");
  if (turnedBy != 1 || opened.orientation == 1) return decoded;
  return applyOrientation(decoded, opened.orientation);
}

}  // namespace commands
