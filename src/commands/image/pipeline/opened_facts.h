// The facts record of an opened image.
#pragma once
#include <string>

#include "commands/image/core/facts.h"
#include "commands/image/pipeline/canonical_digest.h"
#include "commands/image/pipeline/open_image.h"
#include "platform/pixels.h"

namespace commands {

// The facts of an opened image, its pixels decoded (and oriented when asked) unless
// decodedImage gives them. knownDigest, when given, is the canonical digest of those
// pixels, already established; it is used instead of converting and hashing again.
// color is passed on to canonicalPixelDigest.
ImageFacts factsForOpenedImage(OpenedImage& opened, bool applyOrientation,
                               const platform::DecodedImage* decodedImage = nullptr,
                               const std::string* knownDigest = nullptr, const CanonicalColor* color = nullptr);

}  // namespace commands
