// The HEIC module as the process has it, for the header reader (heic_header.cc) and
// the decoder (heic_decoder.cc).
#pragma once
#include "platform/image/byte_reader.h"
#include "platform/image/heif/heif_module.h"

namespace platform {

// The module's table, loaded on first use; null when absent or of another version.
const KorvaneHeifTable* heifTable();

// The C form of `reader` handed to the module; valid while the reader lives.
KorvaneByteReader heifByteReader(const ByteReader& reader);

}  // namespace platform
