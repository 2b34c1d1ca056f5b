// The names of an image source's property dictionary, shared by the source and each
// container's header reader.
#pragma once

namespace platform {

// Property names of the dictionary of image 0 (values as JSON numbers, booleans, text):
//   "PixelWidth", "PixelHeight"   stored dimensions, before orientation
//   "Depth"                       bits per component
//   "IsFloat", "IsIndexed", "HasAlpha"
//   "ColorModel"                  "RGB", "Gray", "CMYK" or "Lab"
//   "Orientation"                 the declared EXIF-style value, unchecked (may be 0 or 9)
//   "DPIWidth", "DPIHeight"       declared density in dots per inch; absent when none
//   "{JFIF}"                      {"DensityUnit", "XDensity", "YDensity"} of a JFIF APP0
namespace property {
inline constexpr const char* pixelWidth = "PixelWidth";
inline constexpr const char* pixelHeight = "PixelHeight";
inline constexpr const char* depth = "Depth";
inline constexpr const char* isFloat = "IsFloat";
inline constexpr const char* isIndexed = "IsIndexed";
inline constexpr const char* hasAlpha = "HasAlpha";
inline constexpr const char* colorModel = "ColorModel";
inline constexpr const char* orientation = "Orientation";
inline constexpr const char* dpiWidth = "DPIWidth";
inline constexpr const char* dpiHeight = "DPIHeight";
inline constexpr const char* jfifDictionary = "{JFIF}";
inline constexpr const char* jfifDensityUnit = "DensityUnit";
inline constexpr const char* jfifXDensity = "XDensity";
inline constexpr const char* jfifYDensity = "YDensity";
inline constexpr const char* colorModelRGB = "RGB";
inline constexpr const char* colorModelGray = "Gray";
}  // namespace property

}  // namespace platform
