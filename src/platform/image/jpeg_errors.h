// libjpeg error handling for our own decoder and encoder: never print, never exit;
// a fatal error jumps back to the setjmp of the call in progress, and warnings (which
// libjpeg raises for truncated or corrupt data it papers over) are counted.
#pragma once
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

namespace platform {

struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  int warnings = 0;
  // A warning other than the end of the data: corrupt data, extraneous bytes, a bad
  // Huffman code. The end alone is what a file without its final EOI marker gives.
  bool otherThanEnd = false;
  // Set by the decoder while it reads the markers before the first scan.
  bool readingHeader = false;

  // Installs the handlers; returns the manager for the struct's err field.
  jpeg_error_mgr* install() {
    jpeg_std_error(&base);
    base.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); };
    base.output_message = [](j_common_ptr) {};
    base.emit_message = [](j_common_ptr info, int level) {
      if (level >= 0) return;  // trace messages
      auto* self = reinterpret_cast<JpegErrors*>(info->err);
      // Bytes skipped between the segments before the first scan are no pixel data: every
      // segment and the whole scan are still read. Behind a scan the same warning can
      // stand for scan data the decoder never took, so there it counts as damage.
      if (self->readingHeader && info->err->msg_code == JWRN_EXTRANEOUS_DATA) return;
      ++self->warnings;
      if (info->err->msg_code != JWRN_JPEG_EOF) self->otherThanEnd = true;
    };
    return &base;
  }
};

}  // namespace platform
