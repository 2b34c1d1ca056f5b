// The C table of the deflate module (korvane-deflate.so, over ISA-L's igzip), exported
// through korvane_module_entry. Only C types cross. platform/image/png_encoder.cc is
// the caller.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_DEFLATE_TABLE_VERSION 1
#define KORVANE_DEFLATE_MODULE_FILE "korvane-deflate.so"

enum {
  KORVANE_DEFLATE_OK = 0,
  KORVANE_DEFLATE_OUT_TOO_SMALL = 1,  // nothing usable was written; retry with more room
  KORVANE_DEFLATE_FAILED = 2,
};

typedef struct KorvaneDeflateTable {
  int32_t version;
  // Raw deflate of `size` bytes at the module's one fixed level, with no history from
  // any earlier call. Not last: ends on a byte boundary (sync flush), so bands can be
  // joined in order; last: ends the stream. Any thread; the same input always gives
  // the same bytes on this machine.
  int32_t (*deflateBand)(const uint8_t* in, size_t size, int32_t last, uint8_t* out, size_t capacity,
                         size_t* written);
} KorvaneDeflateTable;

#ifdef __cplusplus
}
#endif
