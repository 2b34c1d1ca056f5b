/*
 * Gathers what opening an image established, together with its decoded pixels and digests, into
 * one facts record.
 */
#include "commands/image/pipeline/opened_facts.h"

#include <optional>

#include "commands/image/core/sha256.h"
#include "commands/image/pipeline/orientation.h"

namespace commands {

ImageFacts factsForOpenedImage(OpenedImage& opened, bool applyOrientation, const platform::DecodedImage* decodedImage,
                               const std::string* knownDigest, const CanonicalColor* color) {
  // Declared outside the branch so that pixels decoded here live as long as the pointer to them.
  std::optional<platform::DecodedImage> own;
  if (!decodedImage) {
    own = applyOrientation ? orientedImage(opened) : storedFrame(opened);
    decodedImage = &*own;
  }
  ImageFacts facts;
  facts.encodedFormat = encodedFormatName(opened.container);
  facts.width = opened.width;
  facts.height = opened.height;
  facts.orientedWidth = decodedImage->width;
  facts.orientedHeight = decodedImage->height;
  facts.bitDepth = 8;
  facts.colorModel = opened.colorModel == platform::property::colorModelGray ? "gray" : "rgb";
  facts.hasAlpha = false;
  facts.orientation = opened.orientation;
  facts.canonicalPixelDigest =
      knownDigest ? *knownDigest : canonicalPixelDigest(*decodedImage, *opened.colorSpace, opened.iccData, color);
  // An assumed sRGB profile takes part in the pixel digest above but is not reported as the file's
  // own, so the profile and its digest stay empty.
  if (opened.iccSource != "missing") facts.iccData = opened.iccData;
  facts.iccDigest = facts.iccData ? sha256(*facts.iccData) : std::string();
  facts.iccSource = opened.iccSource;
  // Orientations 5 to 8 exchange the axes, so the density is swapped whatever applyOrientation
  // says.
  if (opened.density) facts.density = opened.orientation >= 5 ? opened.density->swapped() : *opened.density;
  // After releaseFile the bytes are gone and the digest it kept is used.
  facts.encodedByteDigest = opened.data ? sha256(*opened.data) : opened.releasedFileDigest;
  return facts;
}

}  // namespace commands
