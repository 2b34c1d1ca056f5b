// libjpeg error handling for our own decoder and encoder: never print, never exit;
// a fatal error jumps back to the setjmp of the call in progress.
#pragma once
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace platform {

struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;

  // Installs the handlers; returns the manager for the struct's err field.
  jpeg_error_mgr* install() {
    jpeg_std_error(&base);
    base.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); };
    base.output_message = [](j_common_ptr) {};
    base.emit_message = [](j_common_ptr, int) {};
    return &base;
  }
};

}  // namespace platform
