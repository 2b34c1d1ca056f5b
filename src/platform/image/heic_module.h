// The HEIC module as the process has it, for the header reader (heic_header.cc) and
// the decoder (heic_decoder.cc).
#pragma once
#include "platform/image/heif/heif_module.h"

namespace platform {

// The module's table, loaded on first use; null when absent or of another version.
const KorvaneHeifTable* heifTable();

}  // namespace platform
