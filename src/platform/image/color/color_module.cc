// LittleCMS 2 behind the colour module table. Profiles are made deterministic by
// fixing the header date and computing the profile ID from the content.
#include <lcms2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/image/color/color_module.h"

namespace {

// Drops the library's messages; failures still show as null or false results.
void silentLog(cmsContext, cmsUInt32Number, const char*) {}

// Header date of every profile this module makes: 2024-01-01 00:00:00.
constexpr std::size_t headerDateOffset = 24;
constexpr std::uint8_t fixedDate[12] = {0x07, 0xE8, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};

std::vector<std::uint8_t> save(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  // The first call, without a buffer, only computes the size; the second writes the bytes. An
  // empty vector means failure.
  if (!cmsSaveProfileToMem(profile, nullptr, &size) || size == 0) return {};
  std::vector<std::uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) return {};
  bytes.resize(size);
  return bytes;
}

// Saves the profile with the fixed date and an MD5 profile ID over that content.
std::vector<std::uint8_t> deterministicBytes(cmsHPROFILE profile) {
  std::vector<std::uint8_t> first = save(profile);
  // An ICC header is 128 bytes long. The test also keeps the date, written at bytes 24 to 35,
  // inside the buffer.
  if (first.size() < 128) return {};
  std::memcpy(first.data() + headerDateOffset, fixedDate, sizeof fixedDate);
  // The date is patched in the saved bytes, so they are opened again to let the ID be computed
  // over the patched profile. Without the fixed date, two runs would give different bytes.
  cmsHPROFILE reopened = cmsOpenProfileFromMem(first.data(), static_cast<cmsUInt32Number>(first.size()));
  if (!reopened) return {};
  std::vector<std::uint8_t> out;
  if (cmsMD5computeID(reopened)) out = save(reopened);
  cmsCloseProfile(reopened);
  return out;
}

const std::vector<std::uint8_t>& srgbBytes() {
  // Built once, on first use, and then shared by srgbProfile and createTransform. A failure is
  // kept as an empty vector, which both callers test for.
  static const std::vector<std::uint8_t> bytes = [] {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    std::vector<std::uint8_t> out = profile ? deterministicBytes(profile) : std::vector<std::uint8_t>();
    if (profile) cmsCloseProfile(profile);
    return out;
  }();
  return bytes;
}

void* openProfile(const std::uint8_t* icc, std::size_t size) {
  // The library takes a 32-bit size. Without the upper bound the cast would cut a larger one
  // short: 4294967297 would become 1.
  if (!icc || size == 0 || size > UINT32_MAX) return nullptr;
  return cmsOpenProfileFromMem(icc, static_cast<cmsUInt32Number>(size));
}

std::int32_t profileComponents(void* profile) {
  switch (cmsGetColorSpace(static_cast<cmsHPROFILE>(profile))) {
    case cmsSigGrayData:
      return 1;
    case cmsSigRgbData:
      return 3;
    case cmsSigCmykData:
      // CMYK is told apart here so that callers can recognise it, though createTransform accepts
      // only 1 or 3 components.
      return 4;
    default:
      return 0;
  }
}

void closeProfile(void* profile) {
  if (profile) cmsCloseProfile(static_cast<cmsHPROFILE>(profile));
}

const std::uint8_t* srgbProfile(std::size_t* size) {
  const auto& bytes = srgbBytes();
  *size = bytes.size();
  // Hands out a pointer into the static vector, which the caller must not free, unlike the result
  // of nclxProfile.
  return bytes.empty() ? nullptr : bytes.data();
}

// The colour primaries of ITU-T H.273 an RGB profile can state, each with its white.
struct Primaries {
  cmsCIExyY white;
  cmsCIExyYTRIPLE rgb;
};
constexpr cmsCIExyY d65{0.3127, 0.3290, 1.0};
constexpr cmsCIExyY illuminantC{0.310, 0.316, 1.0};

bool primariesFor(std::int32_t code, Primaries& primaries) {
  switch (code) {
    case 1:  // BT.709 / sRGB
    case 2:  // unspecified: the HEIF default
      primaries = {d65, {{0.640, 0.330, 1.0}, {0.300, 0.600, 1.0}, {0.150, 0.060, 1.0}}};
      return true;
    case 4:  // BT.470 System M
      primaries = {illuminantC, {{0.67, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.14, 0.08, 1.0}}};
      return true;
    case 5:  // BT.470 System B, G; BT.601 625 lines
      primaries = {d65, {{0.64, 0.33, 1.0}, {0.29, 0.60, 1.0}, {0.15, 0.06, 1.0}}};
      return true;
    case 6:  // BT.601 525 lines, SMPTE 170M
    case 7:  // SMPTE 240M
      primaries = {d65, {{0.630, 0.340, 1.0}, {0.310, 0.595, 1.0}, {0.155, 0.070, 1.0}}};
      return true;
    case 8:  // generic film
      primaries = {illuminantC, {{0.681, 0.319, 1.0}, {0.243, 0.692, 1.0}, {0.145, 0.049, 1.0}}};
      return true;
    case 9:  // BT.2020
      primaries = {d65, {{0.708, 0.292, 1.0}, {0.170, 0.797, 1.0}, {0.131, 0.046, 1.0}}};
      return true;
    case 10:  // SMPTE ST 428-1: CIE 1931 XYZ, equal-energy white
      primaries = {{1.0 / 3, 1.0 / 3, 1.0}, {{1.0, 0.0, 1.0}, {0.0, 1.0, 1.0}, {0.0, 0.0, 1.0}}};
      return true;
    case 11:  // SMPTE RP 431-2: DCI-P3 with its own white
      primaries = {{0.314, 0.351, 1.0}, {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}}};
      return true;
    case 12:  // SMPTE EG 432-1: Display P3
      primaries = {d65, {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}}};
      return true;
    case 22:  // EBU Tech. 3213-E
      primaries = {d65, {{0.630, 0.340, 1.0}, {0.295, 0.605, 1.0}, {0.155, 0.077, 1.0}}};
      return true;
    default:
      return false;
  }
}

// The decoding curve (coded value to linear light) of an SDR transfer characteristic.
cmsToneCurve* curveFor(std::int32_t code) {
  switch (code) {
    case 2:   // unspecified: the HEIF default
    case 13: {  // sRGB
      const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
      return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    case 1:
    case 6:
    case 14:
    case 15: {  // BT.709 family
      const cmsFloat64Number p[5] = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
      return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    case 7: {  // SMPTE 240M
      const cmsFloat64Number p[5] = {1.0 / 0.45, 1.0 / 1.1115, 0.1115 / 1.1115, 1.0 / 4.0, 0.0912};
      return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    case 4:
      return cmsBuildGamma(nullptr, 2.2);
    case 5:
      return cmsBuildGamma(nullptr, 2.8);
    case 8:
      return cmsBuildGamma(nullptr, 1.0);
    default:
      return nullptr;  // PQ and HLG are HDR; the logarithmic and extended-range curves have no ICC form here
  }
}

std::uint8_t* nclxProfile(std::int32_t primariesCode, std::int32_t transfer, std::size_t* size) {
  *size = 0;
  Primaries primaries;
  if (!primariesFor(primariesCode, primaries)) return nullptr;
  cmsToneCurve* curve = curveFor(transfer);
  if (!curve) return nullptr;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&primaries.white, &primaries.rgb, curves);
  cmsFreeToneCurve(curve);
  if (!profile) return nullptr;
  std::vector<std::uint8_t> bytes = deterministicBytes(profile);
  cmsCloseProfile(profile);
  if (bytes.empty()) return nullptr;
  auto* out = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (!out) return nullptr;
  std::memcpy(out, bytes.data(), bytes.size());
  *size = bytes.size();
  return out;
}

void freeBytes(std::uint8_t* bytes) { std::free(bytes); }

void* createTransform(void* profile, std::int32_t components) {
  const auto& srgb = srgbBytes();
  // The sRGB bytes are the output side of every transform, so without them none can be made.
  if (srgb.empty() || (components != 1 && components != 3)) return nullptr;
  cmsHPROFILE output = cmsOpenProfileFromMem(srgb.data(), static_cast<cmsUInt32Number>(srgb.size()));
  if (!output) return nullptr;
  // No cache: the transform is then safe to share between threads.
  cmsHTRANSFORM transform =
      cmsCreateTransform(static_cast<cmsHPROFILE>(profile), components == 1 ? TYPE_GRAY_8 : TYPE_RGB_8, output,
                         TYPE_RGB_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  // The finished transform no longer needs the profile, so it is closed on success and failure
  // alike.
  cmsCloseProfile(output);
  return transform;
}

// The count is in pixels, not bytes: 100 gray pixels read 100 bytes and write 300, while 100 RGB
// pixels read and write 300.
void transformPixels(void* transform, const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  // Callers pass rows, far below the 32-bit count lcms2 takes.
  cmsDoTransform(static_cast<cmsHTRANSFORM>(transform), in, out, static_cast<cmsUInt32Number>(pixels));
}

void deleteTransform(void* transform) {
  if (transform) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform));
}

// The initialisers are positional, so their order must follow the fields of KorvaneColorTable; two
// functions of the same signature could be swapped without a compile error.
const KorvaneColorTable table = {KORVANE_COLOR_TABLE_VERSION, openProfile,     profileComponents, closeProfile,
                                 srgbProfile,                 nclxProfile,     freeBytes,         createTransform,
                                 transformPixels,             deleteTransform};

}  // namespace

// The C linkage and default visibility let the loader find this function by its plain name. The
// log handler is set here, before the caller has the table and can reach any other function.
extern "C" __attribute__((visibility("default"))) const void* korvane_module_entry() {
  cmsSetLogErrorHandler(silentLog);
  return &table;
}
