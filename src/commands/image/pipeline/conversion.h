// One exact conversion written exclusively and verified from disk, and the re-reading
// of a recorded pair. Failures throw ImageHelperError.
#pragma once
#include <string>

#include "base/json.h"
#include "commands/image/core/facts.h"
#include "commands/image/core/profiles.h"

namespace commands {

struct Conversion {
  ImageFacts source;
  ImageFacts output;
  CreatedIdentity created;
};

Conversion convertImage(const ConversionProfile& profile, const std::string& inputPath, const std::string& outputPath,
                        const CreatedIdentity& inputIdentity, const CreatedIdentity& outputParentIdentity,
                        const ImageLimits& limits);

// The facts of one file of a conversion, read as that kind.
ImageFacts inspectImage(const std::string& path, const ImageKind& kind, const CreatedIdentity& expectedIdentity,
                        const ImageLimits& limits);

// The ICC source an output reports: "explicit_srgb" when the source had no profile and
// was read as sRGB, else "embedded".
const char* relabelledSource(const ImageFacts& source);

}  // namespace commands
