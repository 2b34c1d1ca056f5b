#include "commands/image/pipeline/conversion.h"

#include <future>

#include "commands/image/core/image_error.h"
#include "commands/image/metadata/jpeg_segments.h"
#include "commands/image/metadata/png_chunks.h"
#include "commands/image/pipeline/file_access.h"
#include "commands/image/pipeline/open_image.h"
#include "commands/image/pipeline/canonical_digest.h"
#include "commands/image/pipeline/opened_facts.h"
#include "commands/image/pipeline/orientation.h"
#include "platform/image/image_encoder.h"

namespace commands {

namespace {

std::optional<platform::EncoderDensity> encoderDensity(const std::optional<Density>& density) {
  if (!density) return std::nullopt;
  return platform::EncoderDensity{static_cast<double>(density->x.numerator) / static_cast<double>(density->x.denominator),
                                  static_cast<double>(density->y.numerator) / static_cast<double>(density->y.denominator)};
}

}  // namespace

const char* relabelledSource(const ImageFacts& source) { return source.iccSource == "missing" ? "explicit_srgb" : "embedded"; }

Conversion convertImage(const ConversionPair& pair, const std::string& inputPath, const std::string& outputPath,
                        const CreatedIdentity& inputIdentity, const CreatedIdentity& outputParentIdentity,
                        const ImageLimits& limits) {
  platform::reuseFreedFileBuffers();
  const bool png = pair.output == platform::Container::png;
  // The digests' colour transform is made on a second thread: beside the decode of a
  // HEIC that declares its colour, else beside the JPEG decode (a HEIC is decoded by
  // then: beside the encoding). It serves the written file's digest too when its
  // profile is the source's; one made for a profile the pixels do not have serves none.
  // The task owns what it reads: it may outlive the opened image when a step fails.
  std::future<CanonicalColor> buildingColor;
  const auto buildColor = [&buildingColor](const Bytes& profile, int components) {
    buildingColor = std::async(std::launch::async, [profile, components] {
      const auto colorSpace = platform::ColorProfile::fromICC(profile);
      return colorSpace ? canonicalColor(*colorSpace, profile, components) : CanonicalColor{};
    });
  };
  OpenedImage source = openImage(inputPath, pair.input, inputIdentity, limits, DensityEncoding::png,
                                 [&](const Bytes& profile) { buildColor(profile, 3); });
  if (!buildingColor.valid()) {
    buildColor(source.iccData, source.colorModel == platform::property::colorModelGray ? 1 : 3);
  }
  platform::DecodedImage stored = storedFrame(source);
  // Never read again: the file's memory goes to the orientation and the encoder.
  releaseFile(source);
  platform::DecodedImage oriented = upright(std::move(stored), source);
  const bool swaps = source.orientation >= 5;
  const std::int64_t expectedWidth = swaps ? source.height : source.width;
  const std::int64_t expectedHeight = swaps ? source.width : source.height;
  // The density the facts will report, known before the facts are made.
  const std::optional<Density> expectedDensity =
      source.density && swaps ? std::optional<Density>(source.density->swapped()) : source.density;

  // The source digest and the encoding both only read the oriented pixels: run the
  // digest on a second thread while this one encodes.
  CanonicalColor color;
  std::future<ImageFacts> sourceDigest = std::async(std::launch::async, [&] {
    color = buildingColor.get();
    return factsForOpenedImage(source, true, &oriented, nullptr, &color);
  });
  auto encoded = png ? platform::encodePng(oriented, encoderDensity(expectedDensity))
                           : platform::encodeJpeg(oriented, encoderDensity(expectedDensity));
  const ImageFacts sourceFacts = sourceDigest.get();
  if (oriented.width != expectedWidth || oriented.height != expectedHeight)
    throw ImageHelperError::output("orientation transform changed the expected dimensions");
  if (!encoded) throw ImageHelperError::output("ImageIO could not finalize the declared image");
  Bytes final = png ? pngWithICC(*encoded, source.iccData, limits.maxOutputBytes)
                    : jpegWithICC(*encoded, source.iccData, expectedDensity, limits.maxOutputBytes);
  // The read-back needs none of these (a JPEG's not even the pixels): their memory goes
  // back before it decodes.
  encoded.reset();
  if (!png) oriented.samples = platform::PixelBytes();
  const CreatedIdentity created = writeExclusive(final, outputPath, outputParentIdentity);
  final = Bytes();

  const ImageLimits outputLimits{limits.maxOutputBytes, limits.maxOutputBytes, limits.maxPixels};
  OpenedImage output = openImage(outputPath, pair.output, created, outputLimits,
                                 png ? DensityEncoding::png : DensityEncoding::jpeg);
  const platform::DecodedImage written = storedFrame(output);
  // PNG is lossless: samples and profile bytes identical to the source's are the exact
  // proof, and they have the source's digest without a second transform and hash.
  const bool identical = png && written.width == oriented.width && written.height == oriented.height &&
                         written.components == oriented.components && written.samples == oriented.samples &&
                         output.iccData == source.iccData;
  const ImageFacts outputFacts =
      factsForOpenedImage(output, false, &written, identical ? &sourceFacts.canonicalPixelDigest : nullptr, &color);

  if (output.orientation != 1) throw ImageHelperError::output("output orientation was not normalized");
  if (outputFacts.width != expectedWidth || outputFacts.height != expectedHeight)
    throw ImageHelperError::output("output dimensions do not match the oriented source");
  if (output.iccData != source.iccData) throw ImageHelperError::output("output did not preserve the exact ICC profile");
  if (outputFacts.density != expectedDensity) throw ImageHelperError::output("output did not preserve the declared density");
  if (png && outputFacts.canonicalPixelDigest != sourceFacts.canonicalPixelDigest)
    throw ImageHelperError::output("PNG pixels differ from the oriented JPEG");

  return Conversion{sourceFacts, outputFacts.withICC(relabelledSource(sourceFacts), outputFacts.iccData), created};
}

ImageFacts inspectImage(const std::string& path, platform::Container expected,
                        const CreatedIdentity& expectedIdentity, const ImageLimits& limits,
                        DensityEncoding densityEncoding) {
  platform::reuseFreedFileBuffers();
  OpenedImage opened = openImage(path, expected, expectedIdentity, limits, densityEncoding);
  return factsForOpenedImage(opened, expected != platform::Container::png);
}

}  // namespace commands
