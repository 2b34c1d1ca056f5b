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

std::optional<Bytes> encoded(Encoder encoder, const platform::DecodedImage& image,
                             const std::optional<Density>& density) {
  switch (encoder) {
    case Encoder::png: return platform::encodePng(image, encoderDensity(density));
    case Encoder::jpegQuality90: return platform::encodeJpeg(image, encoderDensity(density));
  }
  return std::nullopt;
}

// The encoded bytes rebuilt with exactly the source's profile and the expected density.
Bytes withExactProfile(ProfileWriter writer, const Bytes& encoded, const Bytes& icc,
                       const std::optional<Density>& density, std::int64_t maxBytes) {
  switch (writer) {
    case ProfileWriter::pngChunks: return pngWithICC(encoded, icc, maxBytes);  // pHYs came from the encoder
    case ProfileWriter::jpegSegments: return jpegWithICC(encoded, icc, density, maxBytes);
  }
  return Bytes();
}

}  // namespace

const char* relabelledSource(const ImageFacts& source) { return source.iccSource == "missing" ? "explicit_srgb" : "embedded"; }

Conversion convertImage(const ConversionProfile& profile, const std::string& inputPath, const std::string& outputPath,
                        const CreatedIdentity& inputIdentity, const CreatedIdentity& outputParentIdentity,
                        const ImageLimits& limits) {
  platform::reuseFreedFileBuffers();
  // The digests' colour transform is made on a second thread: beside the decode of a
  // HEIC that declares its colour, else beside the JPEG decode (a HEIC is decoded by
  // then: beside the encoding). It serves the written file's digest too when its
  // profile is the source's; one made for a profile the pixels do not have serves none.
  // The task owns what it reads: it may outlive the opened image when a step fails.
  std::future<CanonicalColor> buildingColor;
  const auto buildColor = [&buildingColor](const Bytes& icc, int components) {
    buildingColor = std::async(std::launch::async, [icc, components] {
      const auto colorSpace = platform::ColorProfile::fromICC(icc);
      return colorSpace ? canonicalColor(*colorSpace, icc, components) : CanonicalColor{};
    });
  };
  OpenedImage source =
      openImage(inputPath, profile.source, inputIdentity, limits, [&](const Bytes& icc) { buildColor(icc, 3); });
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
  auto encodedBytes = encoded(profile.encoder, oriented, expectedDensity);
  const ImageFacts sourceFacts = sourceDigest.get();
  if (oriented.width != expectedWidth || oriented.height != expectedHeight)
    throw ImageHelperError::output("orientation transform changed the expected dimensions");
  if (!encodedBytes) throw ImageHelperError::output("ImageIO could not finalize the declared image");
  Bytes final = withExactProfile(profile.writer, *encodedBytes, source.iccData, expectedDensity, limits.maxOutputBytes);
  // The read-back needs none of these (nor the pixels, unless they are to be proved):
  // their memory goes back before it decodes.
  encodedBytes.reset();
  if (!profile.provesPixels) oriented.samples = platform::PixelBytes();
  const CreatedIdentity created = writeExclusive(final, outputPath, outputParentIdentity);
  final = Bytes();

  const ImageLimits outputLimits{limits.maxOutputBytes, limits.maxOutputBytes, limits.maxPixels};
  OpenedImage output = openImage(outputPath, profile.output, created, outputLimits);
  const platform::DecodedImage written = storedFrame(output);
  // A lossless output: samples and profile bytes identical to the source's are the exact
  // proof, and they have the source's digest without a second transform and hash.
  const bool identical = profile.provesPixels && written.width == oriented.width && written.height == oriented.height &&
                         written.components == oriented.components && written.samples == oriented.samples &&
                         output.iccData == source.iccData;
  const ImageFacts outputFacts =
      factsForOpenedImage(output, false, &written, identical ? &sourceFacts.canonicalPixelDigest : nullptr, &color);

  if (output.orientation != 1) throw ImageHelperError::output("output orientation was not normalized");
  if (outputFacts.width != expectedWidth || outputFacts.height != expectedHeight)
    throw ImageHelperError::output("output dimensions do not match the oriented source");
  if (output.iccData != source.iccData) throw ImageHelperError::output("output did not preserve the exact ICC profile");
  if (outputFacts.density != expectedDensity) throw ImageHelperError::output("output did not preserve the declared density");
  if (profile.provesPixels && outputFacts.canonicalPixelDigest != sourceFacts.canonicalPixelDigest)
    throw ImageHelperError::output("PNG pixels differ from the oriented JPEG");

  return Conversion{sourceFacts, outputFacts.withICC(relabelledSource(sourceFacts), outputFacts.iccData), created};
}

ImageFacts inspectImage(const std::string& path, const ImageKind& kind, const CreatedIdentity& expectedIdentity,
                        const ImageLimits& limits) {
  platform::reuseFreedFileBuffers();
  OpenedImage opened = openImage(path, kind, expectedIdentity, limits);
  return factsForOpenedImage(opened, kind.inspectedUpright);
}

}  // namespace commands
