/* Auxiliary data a container holds beside its primary image, as one set of flags. The
   bits cross the HEIC module's C table as they are (heif/heif_module.h). */
#pragma once
#include <stdint.h>

enum KorvaneAuxiliary {
  KORVANE_AUX_HDR_GAIN_MAP = 1u << 0,     /* a maker's HDR gain map: an auxiliary image or MPF secondary */
  KORVANE_AUX_ISO_GAIN_MAP = 1u << 1,     /* ISO 21496-1: a 'tmap' item (HEIC) or an APP2 segment (JPEG) */
  KORVANE_AUX_DEPTH = 1u << 2,
  KORVANE_AUX_DISPARITY = 1u << 3,
  KORVANE_AUX_PORTRAIT_MATTE = 1u << 4,
  KORVANE_AUX_ALPHA = 1u << 5,
};

#ifdef __cplusplus
#include <initializer_list>

namespace platform {

enum class Auxiliary : uint32_t {
  hdrGainMap = KORVANE_AUX_HDR_GAIN_MAP,
  isoGainMap = KORVANE_AUX_ISO_GAIN_MAP,
  depth = KORVANE_AUX_DEPTH,
  disparity = KORVANE_AUX_DISPARITY,
  portraitMatte = KORVANE_AUX_PORTRAIT_MATTE,
  alpha = KORVANE_AUX_ALPHA,
};

class AuxiliarySet {
 public:
  constexpr AuxiliarySet() = default;
  constexpr explicit AuxiliarySet(uint32_t bits) : bits_(bits) {}
  constexpr void add(Auxiliary kind) { bits_ |= static_cast<uint32_t>(kind); }
  constexpr bool has(Auxiliary kind) const { return (bits_ & static_cast<uint32_t>(kind)) != 0; }
  constexpr bool hasAny(std::initializer_list<Auxiliary> kinds) const {
    for (Auxiliary kind : kinds)
      if (has(kind)) return true;
    return false;
  }
  constexpr uint32_t bits() const { return bits_; }
  constexpr bool operator==(const AuxiliarySet&) const = default;

 private:
  uint32_t bits_ = 0;
};

}  // namespace platform
#endif
