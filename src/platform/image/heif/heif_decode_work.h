// How much a decode of the primary image would make the decoders work, weighed from the
// boxes and the parameter sets before anything is decoded: libde265 and libheif
// allocate what the file declares, whatever the frame the header reports.
#pragma once
#include <cstdint>

#include "platform/image/heif/heif_file.h"

namespace platform::heif {

// True when decoding the primary image and its auxiliary images would work on more
// pixels than maxPixels allows: twice it, and some slack for grid tiles that overhang
// the frame.
bool tooMuchDecodeWork(const KorvaneByteReader& reader, const Container& container, std::int64_t maxPixels);

}  // namespace platform::heif
