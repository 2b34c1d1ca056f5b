// The conversions the image commands perform, as data: one row per profile with the
// containers it reads and writes, how the profile and density of each file are read
// and written, the encoder and what each file refuses. Validation, probing, opening,
// conversion and inspection read these rows; adding a source format is a row here and
// the readers its enumerators name.
#pragma once
#include <string_view>

#include "platform/image/container.h"

namespace commands {

// How an opened file's exact ICC profile is found.
enum class ProfileReader {
  jpegSegments,  // the APP2 ICC_PROFILE chunks
  pngChunks,     // the iCCP chunk
  heicDecoded,   // the colour of the decoded pixels: ICC, else built from nclx, else sRGB
};

// How a file's declared density is read from its header's properties.
enum class DensityReader {
  jpegRule,  // JFIF's dots per inch, else the header's, in whole numbers
  pngRule,   // the header's dpi made representable in pHYs pixels per metre
};

// The encoder of the upright pixels.
enum class Encoder { png, jpegQuality90 };

// What installs the exact profile (and, for JPEG, the density) in the encoded bytes.
enum class ProfileWriter { pngChunks, jpegSegments };

// One file of a conversion, as it is read: the source, or the output read back and inspected.
struct ImageKind {
  platform::Container container;
  ProfileReader profile;
  DensityReader density;
  // Refusals of the header check: HDR gain maps, and depth or portrait data, that the
  // conversion would drop.
  bool refusesHdr;
  bool refusesDepth;
  // A file without a profile is a faulty output; else an untagged RGB file is read as
  // sRGB and an untagged grayscale one refused.
  bool requiresProfile;
  // An inspection digests the pixels upright; otherwise as stored.
  bool inspectedUpright;
};

struct ConversionProfile {
  std::string_view name;
  // The output path's extension, and a probe item's "to", that select this profile.
  std::string_view outputExtension;
  ImageKind source;
  ImageKind output;
  Encoder encoder;
  ProfileWriter writer;
  // Lossless: the output's pixels are proved to be the source's, digest for digest.
  bool provesPixels;
};

inline constexpr ConversionProfile conversionProfiles[] = {
    {.name = "jpeg-to-png/oriented-rgb/v1",
     .outputExtension = "png",
     .source = {.container = platform::Container::jpeg,
                .profile = ProfileReader::jpegSegments,
                .density = DensityReader::pngRule,  // as the PNG will carry it
                .refusesHdr = true,
                .refusesDepth = false,
                .requiresProfile = false,
                .inspectedUpright = true},
     .output = {.container = platform::Container::png,
                .profile = ProfileReader::pngChunks,
                .density = DensityReader::pngRule,
                .refusesHdr = false,
                .refusesDepth = false,
                .requiresProfile = true,
                .inspectedUpright = false},
     .encoder = Encoder::png,
     .writer = ProfileWriter::pngChunks,
     .provesPixels = true},
    {.name = "heic-to-jpeg/oriented-opaque-quality90/v1",
     .outputExtension = "jpg",
     .source = {.container = platform::Container::heic,
                .profile = ProfileReader::heicDecoded,
                .density = DensityReader::jpegRule,
                .refusesHdr = true,
                .refusesDepth = true,
                .requiresProfile = false,
                .inspectedUpright = true},
     .output = {.container = platform::Container::jpeg,
                .profile = ProfileReader::jpegSegments,
                .density = DensityReader::jpegRule,
                .refusesHdr = true,
                .refusesDepth = false,
                .requiresProfile = false,
                .inspectedUpright = true},
     .encoder = Encoder::jpegQuality90,
     .writer = ProfileWriter::jpegSegments,
     .provesPixels = false},
};

// The profile a reply names when the request names none, and the one an output
// extension that no profile writes is measured against.
inline constexpr const ConversionProfile& fallbackProfile = conversionProfiles[0];

// The row of that exact name (case-sensitive), or null.
const ConversionProfile* profileNamed(std::string_view name);

// The row whose output has that exact extension (case-sensitive), or null.
const ConversionProfile* profileWriting(std::string_view extension);

}  // namespace commands
