/*
 * Carries out the convert and inspect requests. Both follow one order: check the exact key set,
 * read each member into a typed value, have the module files judged, enter the sandbox, and only
 * then work on the images. A malformed request is therefore refused before an image is touched.
 * Convert reports what the pipeline made, while inspect compares two existing files with the
 * digests the caller expects.
 */
#include "commands/image/protocol/requests.h"

#include "base/path.h"
#include "commands/image/core/image_error.h"
#include "commands/image/pipeline/conversion.h"
#include "commands/image/protocol/validation.h"
#include "platform/image/image_source.h"
#include "platform/sandbox.h"

namespace commands {

namespace {

// The profile the output's extension selects, when the request names the same one. An
// extension no profile writes is measured against the fallback profile, then refused.
const ConversionProfile& requireProfilePair(const Json& request, const std::string& outputPath) {
  const std::string_view extension = base::pathExtension(outputPath);
  const ConversionProfile* selected = profileWriting(extension);
  // Relies on validateEnvelope having run: it has established that "profile" is present and a
  // string, so at and get_ref do not throw here.
  if (request.at("profile").get_ref<const std::string&>() != (selected ? *selected : fallbackProfile).name)
    throw ImageHelperError::request("profile and output pair disagree");
  return profileForOutput(extension);
}

// The directory the output is created in; the anchored walk checks the rest.
std::string parentPath(const std::string& path) {
  // "/a/b.png" gives "/a", while "/b.png" has its only slash at 0 and gives "/" instead of an
  // empty string.
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

Json convertImageMembers(const Json& request) {
  requireExactKeys(request, {"protocol_version", "request_id", "profile", "input_path", "output_path",
                             "expected_input_identity", "expected_output_parent_identity", "limits"});
  const std::string inputPath = absolutePath(request, "input_path");
  const std::string outputPath = absolutePath(request, "output_path");
  const ConversionProfile& profile = requireProfilePair(request, outputPath);
  const CreatedIdentity inputIdentity = expectedIdentity(request, "expected_input_identity");
  const CreatedIdentity parentIdentity = expectedIdentity(request, "expected_output_parent_identity");
  // Comparing the text catches equal spellings; absolutePath has already refused variants such as
  // "/a//b" or "/a/./b".
  if (inputPath == outputPath) throw ImageHelperError::request("input_path and output_path must differ");
  const ImageLimits limits = imageLimits(request);
  // The modules' files are judged before confinement, where earlier runs' verdicts can be read.
  platform::checkModuleFilesFor(profile.source.container, profile.output.container);
  // Must come before convertImage, so that decoding input from outside runs confined. The parent
  // directory is named because the output file is still to be created.
  platform::enterSandbox({.readFiles = {inputPath}, .openAnyDirectory = true, .outputDirectory = parentPath(outputPath)});
  const Conversion result = convertImage(profile, inputPath, outputPath, inputIdentity, parentIdentity, limits);
  return Json{{"source", result.source.json()}, {"output", result.output.json()}, {"created_identity", result.created.json()}};
}

Json inspectImageMembers(const Json& request) {
  requireExactKeys(request, {"protocol_version", "request_id", "profile", "source_path", "output_path",
                             "expected_source_sha256", "expected_output_sha256", "expected_source_identity",
                             "expected_output_identity", "limits"});
  const std::string sourcePath = absolutePath(request, "source_path");
  const std::string outputPath = absolutePath(request, "output_path");
  const ConversionProfile& profile = requireProfilePair(request, outputPath);
  const std::string expectedSource = sha256String(request, "expected_source_sha256");
  const std::string expectedOutput = sha256String(request, "expected_output_sha256");
  const CreatedIdentity sourceIdentity = expectedIdentity(request, "expected_source_identity");
  const CreatedIdentity outputIdentity = expectedIdentity(request, "expected_output_identity");
  const ImageLimits limits = imageLimits(request);
  platform::checkModuleFilesFor(profile.source.container, profile.output.container);
  // Both files are only read here, so no output directory is allowed, unlike in a conversion.
  platform::enterSandbox({.readFiles = {sourcePath, outputPath}, .openAnyDirectory = true});
  const ImageFacts source = inspectImage(sourcePath, profile.source, sourceIdentity, limits);
  // The output is now the file being read, so its own byte limit takes the place of the input
  // limit. With 10 MB for input and 20 MB for output, it is inspected under 20 MB.
  ImageFacts output = inspectImage(outputPath, profile.output, outputIdentity,
                                   ImageLimits{limits.maxOutputBytes, limits.maxOutputBytes, limits.maxPixels});
  // Either mismatch refuses the whole request, so facts are reported only for the bytes the caller
  // named.
  if (source.encodedByteDigest != expectedSource || output.encodedByteDigest != expectedOutput)
    throw ImageHelperError::unreadable("inspected bytes do not match the expected digests");
  // The output's facts are completed with the source's, so both inspections must be done by now.
  output = output.withICC(relabelledSource(source), output.iccData);
  return Json{{"source", source.json()},
              {"output", output.json()},
              {"observed_source_sha256", source.encodedByteDigest},
              {"observed_output_sha256", output.encodedByteDigest}};
}

}  // namespace commands
