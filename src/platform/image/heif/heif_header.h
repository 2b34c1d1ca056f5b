// The header of a file's primary image, from the boxes alone: libheif parses them
// through a view that never reads coded data (heif_file.h).
#pragma once
#include "platform/image/heif/heif_module.h"

namespace platform::heif {

// KorvaneHeifTable::readHeader.
int readHeader(const KorvaneByteReader* reader, KorvaneHeifHeader* header);

}  // namespace platform::heif
