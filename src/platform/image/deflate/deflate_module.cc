// korvane-deflate.so: ISA-L's igzip at level 1, about four times faster than zlib's
// level 1 on filtered photos and a few percent smaller.
#include "platform/image/deflate/deflate_module.h"

#include <isa-l/igzip_lib.h>

#include <cstdlib>

namespace {

int32_t deflateBand(const uint8_t* in, size_t size, int32_t last, uint8_t* out, size_t capacity, size_t* written) {
  *written = 0;
  if (size > UINT32_MAX || capacity > UINT32_MAX) return KORVANE_DEFLATE_FAILED;
  // malloc rather than new: the module needs no C++ runtime.
  auto* levelBuffer = static_cast<uint8_t*>(std::malloc(ISAL_DEF_LVL1_DEFAULT));
  if (!levelBuffer) return KORVANE_DEFLATE_FAILED;
  isal_zstream stream;
  isal_deflate_init(&stream);
  stream.level = 1;
  stream.level_buf = levelBuffer;
  stream.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  stream.gzip_flag = IGZIP_DEFLATE;
  stream.flush = last ? NO_FLUSH : SYNC_FLUSH;
  stream.end_of_stream = last ? 1 : 0;
  stream.next_in = const_cast<uint8_t*>(in);
  stream.avail_in = static_cast<uint32_t>(size);
  stream.next_out = out;
  stream.avail_out = static_cast<uint32_t>(capacity);
  const int result = isal_deflate(&stream);
  std::free(levelBuffer);
  if (result != COMP_OK) return KORVANE_DEFLATE_FAILED;
  // Everything consumed and flushed, with room to spare: otherwise output is pending.
  const bool done = last ? stream.internal_state.state == ZSTATE_END
                         : stream.avail_in == 0 && stream.avail_out > 0 && stream.internal_state.state == ZSTATE_NEW_HDR;
  if (!done) return stream.avail_out == 0 ? KORVANE_DEFLATE_OUT_TOO_SMALL : KORVANE_DEFLATE_FAILED;
  *written = stream.total_out;
  return KORVANE_DEFLATE_OK;
}

const KorvaneDeflateTable table = {KORVANE_DEFLATE_TABLE_VERSION, deflateBand};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* korvane_module_entry() { return &table; }
