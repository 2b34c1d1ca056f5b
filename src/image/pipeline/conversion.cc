/*
 * Converts one image into another and proves the result from disk, or re-reads a pair written
 * earlier. Conversion orients the decoded source, encodes it, embeds the source's ICC data, writes
 * the file exclusively, then opens that file again and compares its facts with the source's.
 * Inspection opens both files and checks their byte digests against the request. In both, the
 * output path's extension picks the type pair and must agree with the profile. Failed checks throw
 * ImageHelperError.
 */
#include "image/pipeline/conversion.h"

#include <future>

#include "image/codecs/jpeg_segments.h"
#include "image/codecs/png_chunks.h"
#include "image/pipeline/file_access.h"
#include "image/pipeline/open_image.h"
#include "image/pipeline/pixels.h"
#include "image/protocol/errors.h"
#include "image/protocol/validation.h"
#include "platform/image_encoder.h"

namespace {

// The match is exact: "jpg" calls for heicImageProfile, while any other extension, "JPG" or none
// included, calls for imageProfile.
void requireProfilePair(const Json& request, const std::string& outputPath) {
  const std::string expected = pathExtension(outputPath) == "jpg" ? heicImageProfile : imageProfile;
  if (request.at("profile").get<std::string>() != expected)
    throw ImageHelperError::request("profile and output pair disagree");
}

// The encoders take doubles, so 300/1 becomes 300.0. The exact fractions stay with the caller,
// which compares them after the output is read back.
std::optional<platform::EncoderDensity> encoderDensity(const std::optional<Density>& density) {
  if (!density) return std::nullopt;
  return platform::EncoderDensity{static_cast<double>(density->x.numerator) / static_cast<double>(density->x.denominator),
                                  static_cast<double>(density->y.numerator) / static_cast<double>(density->y.denominator)};
}

// Names the origin of the output's profile by the source's facts, since the output carries the
// source's ICC data whether or not the source file had a profile of its own.
const char* relabelledSource(const ImageFacts& source) { return source.iccSource == "missing" ? "explicit_srgb" : "embedded"; }

}  // namespace

// Only the last path piece is searched, so "/a.b/photo" gives "" rather than "b/photo", and
// "/a/photo.x.jpg" gives "jpg". A trailing dot also gives "".
std::string pathExtension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = leaf.rfind('.');
  return dot == std::string::npos ? std::string() : leaf.substr(dot + 1);
}

Conversion convertImage(const std::string& inputPath, const std::string& outputPath,
                        const CreatedIdentity& inputIdentity, const CreatedIdentity& outputParentIdentity,
                        const ImageLimits& limits) {
  const auto [inputType, outputType] = imageTypes(pathExtension(outputPath));
  OpenedImage source = openImage(inputPath, inputType, inputIdentity, limits, DensityEncoding::png);
  const platform::DecodedImage oriented = orientedImage(source);
  // Orientations from 5 up exchange the axes: a source stored as 4000 x 3000 with orientation 6 is
  // expected as 3000 x 4000, and its x and y densities trade places too.
  const bool swaps = source.orientation >= 5;
  const std::int64_t expectedWidth = swaps ? source.height : source.width;
  const std::int64_t expectedHeight = swaps ? source.width : source.height;
  // The density the facts will report, known before the facts are made.
  const std::optional<Density> expectedDensity =
      source.density && swaps ? std::optional<Density>(source.density->swapped()) : source.density;

  // The source digest and the encoding both only read the oriented pixels: run the
  // digest on a second thread while this one encodes.
  std::future<ImageFacts> sourceDigest =
      std::async(std::launch::async, [&] { return factsForOpenedImage(source, true, &oriented); });
  const bool png = outputType == pngType;
  // If an encoder throws, the destructor of the std::async future waits for the digest thread, and
  // source and oriented, declared earlier, are destroyed only after that. Keep that declaration
  // order, because the thread holds references to both.
  const auto encoded = png ? platform::encodePng(oriented, encoderDensity(expectedDensity))
                           : platform::encodeJpeg(oriented, encoderDensity(expectedDensity));
  // get() joins the digest thread and rethrows its exception, so a digest failure is reported
  // ahead of a failed encoding and before anything is written.
  const ImageFacts sourceFacts = sourceDigest.get();
  if (oriented.width != expectedWidth || oriented.height != expectedHeight)
    throw ImageHelperError::output("orientation transform changed the expected dimensions");
  if (!encoded) throw ImageHelperError::output("ImageIO could not finalize the declared image");
  // The JPEG path receives the density again as exact fractions; the PNG path relies on the value
  // already given to the encoder. Both paths are held to maxOutputBytes.
  const Bytes final = png ? pngWithICC(*encoded, source.iccData, limits.maxOutputBytes)
                          : jpegWithICC(*encoded, source.iccData, expectedDensity, limits.maxOutputBytes);

  // The failures above come before this write and so leave no output behind. The returned identity
  // pins the reopening below to the very file created here.
  const CreatedIdentity created = writeExclusive(final, outputPath, outputParentIdentity);

  // The output is now the file being opened, so maxOutputBytes takes the first slot as well as its
  // own; the pixel limit stays the same.
  const ImageLimits outputLimits{limits.maxOutputBytes, limits.maxOutputBytes, limits.maxPixels};
  OpenedImage output = openImage(outputPath, outputType, created, outputLimits,
                                 png ? DensityEncoding::png : DensityEncoding::jpeg);
  const ImageFacts outputFacts = factsForOpenedImage(output, false);

  // The pixels were already turned before encoding, so a remaining orientation would make viewers
  // turn them twice.
  if (output.orientation != 1) throw ImageHelperError::output("output orientation was not normalized");
  if (outputFacts.width != expectedWidth || outputFacts.height != expectedHeight)
    throw ImageHelperError::output("output dimensions do not match the oriented source");
  if (output.iccData != source.iccData) throw ImageHelperError::output("output did not preserve the exact ICC profile");
  // Compares optionals: a source without a density requires an output without one.
  if (outputFacts.density != expectedDensity) throw ImageHelperError::output("output did not preserve the declared density");
  // Only PNG is lossless. JPEG encoding changes pixel values, so its digest could not be expected
  // to match.
  if (png && outputFacts.canonicalPixelDigest != sourceFacts.canonicalPixelDigest)
    throw ImageHelperError::output("PNG pixels differ from the oriented JPEG");

  return Conversion{sourceFacts, outputFacts.withICC(relabelledSource(sourceFacts), outputFacts.iccData), created};
}

// The caller must pass a densityEncoding that suits the file, as it is not derived from
// expectedType here.
ImageFacts inspectImage(const std::string& path, const std::string& expectedType,
                        const CreatedIdentity& expectedIdentity, const ImageLimits& limits,
                        DensityEncoding densityEncoding) {
  OpenedImage opened = openImage(path, expectedType, expectedIdentity, limits, densityEncoding);
  return factsForOpenedImage(opened, expectedType != pngType);
}

// The request is validated in full before convertImage opens or creates any file, so a malformed
// request has no effect on disk.
Json convertImageMembers(const Json& request) {
  requireExactKeys(request, {"protocol_version", "request_id", "profile", "input_path", "output_path",
                             "expected_input_identity", "expected_output_parent_identity", "limits"});
  const std::string inputPath = absolutePath(request, "input_path");
  const std::string outputPath = absolutePath(request, "output_path");
  requireProfilePair(request, outputPath);
  const CreatedIdentity inputIdentity = expectedIdentity(request, "expected_input_identity");
  const CreatedIdentity parentIdentity = expectedIdentity(request, "expected_output_parent_identity");
  // Compares the paths as text.
  if (inputPath == outputPath) throw ImageHelperError::request("input_path and output_path must differ");
  const ImageLimits limits = imageLimits(request);
  const Conversion result = convertImage(inputPath, outputPath, inputIdentity, parentIdentity, limits);
  return Json{{"source", result.source.json()}, {"output", result.output.json()}, {"created_identity", result.created.json()}};
}

// Unlike conversion, this writes nothing and does not compare the two images with each other; each
// is held to its own recorded identity and digest.
Json inspectImageMembers(const Json& request) {
  requireExactKeys(request, {"protocol_version", "request_id", "profile", "source_path", "output_path",
                             "expected_source_sha256", "expected_output_sha256", "expected_source_identity",
                             "expected_output_identity", "limits"});
  const std::string sourcePath = absolutePath(request, "source_path");
  const std::string outputPath = absolutePath(request, "output_path");
  requireProfilePair(request, outputPath);
  const std::string expectedSource = sha256String(request, "expected_source_sha256");
  const std::string expectedOutput = sha256String(request, "expected_output_sha256");
  const CreatedIdentity sourceIdentity = expectedIdentity(request, "expected_source_identity");
  const CreatedIdentity outputIdentity = expectedIdentity(request, "expected_output_identity");
  const ImageLimits limits = imageLimits(request);
  const auto [inputType, outputType] = imageTypes(pathExtension(outputPath));
  const ImageFacts source = inspectImage(sourcePath, inputType, sourceIdentity, limits, DensityEncoding::png);
  // requireProfilePair has tied the profile to the extension, so testing the profile here agrees
  // with the type taken from the path.
  const bool heicProfile = request.at("profile").get<std::string>() == heicImageProfile;
  ImageFacts output = inspectImage(outputPath, outputType, outputIdentity,
                                   ImageLimits{limits.maxOutputBytes, limits.maxOutputBytes, limits.maxPixels},
                                   heicProfile ? DensityEncoding::jpeg : DensityEncoding::png);
  // A mismatch in either file gives the same error, without telling which one differed.
  if (source.encodedByteDigest != expectedSource || output.encodedByteDigest != expectedOutput)
    throw ImageHelperError::unreadable("inspected bytes do not match the expected digests");
  // Applies the same relabelling as convertImage, so the source's profile origin decides the label
  // in both replies.
  output = output.withICC(relabelledSource(source), output.iccData);
  return Json{{"source", source.json()},
              {"output", output.json()},
              {"observed_source_sha256", source.encodedByteDigest},
              {"observed_output_sha256", output.encodedByteDigest}};
}
