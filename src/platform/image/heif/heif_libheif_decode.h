// The primary image decoded by libheif, for everything the direct path leaves to it
// (alpha, crops, deeper or gray pictures, overlays): libheif's own RGB, RGBA or gray
// samples, moved back to the stored orientation when libheif had to turn them.
#pragma once
#include <libheif/heif.h>

#include "platform/image/heif/heif_file.h"
#include "platform/image/heif/heif_pixels.h"

namespace platform::heif {

// Whether libheif lays out every grid it would decode for the primary image (the
// primary, the inputs of its derivations, its auxiliary images) by rule: tiles of one
// size, each stated by its 'ispe' and untransformed, covering the canvas, and each coded
// picture of that size. libheif 1.15 places a tile by its 'ispe' (a tile without one at
// the origin), pastes what was decoded, on several threads at once, and leaves the rest
// of its canvas unfilled.
bool libheifPlacesEveryTile(const KorvaneByteReader& reader, const Container& container);

// Decodes with libheif's transformations only when the image is `cropped` (libheif
// applies 'clap', 'irot' and 'imir' together or none of them) and fills the samples,
// their orientation and form in `pixels`, the memory behind them in `owned`.
int decodeThroughLibheif(heif_image_handle* handle, const StoredFrame& frame, bool cropped, bool gray, bool alpha,
                         KorvaneHeifPixels& pixels, OwnedPixels& owned);

}  // namespace platform::heif
