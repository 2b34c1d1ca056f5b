// "convert_image" and "inspect_image": one exact conversion written exclusively and
// verified from disk, and the re-reading of a recorded pair.
#pragma once
#include <string>
#include <tuple>

#include "frame/json.h"
#include "image/pipeline/facts.h"

struct Conversion {
  ImageFacts source;
  ImageFacts output;
  CreatedIdentity created;
};

Conversion convertImage(const std::string& inputPath, const std::string& outputPath,
                        const CreatedIdentity& inputIdentity, const CreatedIdentity& outputParentIdentity,
                        const ImageLimits& limits);

ImageFacts inspectImage(const std::string& path, const std::string& expectedType,
                        const CreatedIdentity& expectedIdentity, const ImageLimits& limits,
                        DensityEncoding densityEncoding = DensityEncoding::png);

// The success members of each command's reply; throw ImageHelperError.
Json convertImageMembers(const Json& request);
Json inspectImageMembers(const Json& request);

// The text after the last "." of the last path piece, or "" when there is none.
std::string pathExtension(const std::string& path);
