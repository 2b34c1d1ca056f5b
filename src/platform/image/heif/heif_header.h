// The header of a file's primary image, from the boxes alone: the module's records,
// and libheif's parse through a view that never reads coded data where the records
// leave the answer to libheif (heif_file.h).
#pragma once
#include "platform/image/heif/heif_module.h"

namespace platform::heif {

// KorvaneHeifTable::readHeader.
int readHeader(const KorvaneByteReader* reader, KorvaneHeifHeader* header);

}  // namespace platform::heif
