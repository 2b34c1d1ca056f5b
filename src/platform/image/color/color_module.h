// The C table of the colour module (korvane-color.so, over LittleCMS 2), exported
// through korvane_module_entry. Only C types cross. platform/image/color.h is the caller.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_COLOR_TABLE_VERSION 1
#define KORVANE_COLOR_MODULE_FILE "korvane-color.so"

typedef struct KorvaneColorTable {
  int32_t version;
  // A profile handle from ICC bytes, or null when they do not make a profile.
  void* (*openProfile)(const uint8_t* icc, size_t size);
  // Colour components of the profile's data space: 1 gray, 3 RGB, 4 CMYK, 0 other.
  int32_t (*profileComponents)(void* profile);
  void (*closeProfile)(void* profile);
  // The sRGB profile, identical bytes on every run; owned by the module.
  const uint8_t* (*srgbProfile)(size_t* size);
  // An RGB profile built from nclx primaries and transfer characteristics (ITU-T H.273
  // codes), identical bytes for identical input; null when the pair is not supported:
  // primaries other than 1, 2, 4 to 12 and 22, or a transfer other than the SDR curves
  // 1, 2, 4 to 8 and 13 to 15. Unspecified (2) is the HEIF default, BT.709 with the sRGB
  // curve. Free with freeBytes.
  uint8_t* (*nclxProfile)(int32_t primaries, int32_t transfer, size_t* size);
  void (*freeBytes)(uint8_t* bytes);
  // A transform from 8-bit samples in the profile (1 or 3 components) to 8-bit sRGB
  // RGB triplets, perceptual intent; null on failure. Usable from several threads.
  void* (*createTransform)(void* profile, int32_t components);
  void (*transformPixels)(void* transform, const uint8_t* in, uint8_t* out, size_t pixels);
  void (*deleteTransform)(void* transform);
} KorvaneColorTable;

#ifdef __cplusplus
}
#endif
