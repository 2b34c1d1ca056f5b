/*
 * Opens an image from a path or from bytes, recognises its container and offers its header facts
 * and pixels through one ImageSource. openReader sniffs a short prefix, lets the matching header
 * reader fill a ContainerHeader, and stores it with the reader in a ContainerSource. The header's
 * type later steers decode: HEIC goes to a module loaded at run time, the rest to the JPEG or PNG
 * decoder. An empty type marks data that nothing claimed.
 */
#include "platform/image_source.h"

#include <algorithm>

#include "platform/byte_reader.h"
#include "platform/container_header.h"
#include "platform/decoders.h"
#include "platform/heif_module.h"
#include "platform/module.h"

namespace platform {

namespace {

constexpr std::size_t sniffBytes = 64;

// The HEIC module, loaded on first use; null when absent or of another version.
const KorvaneHeifTable* heifTable() {
  // Initialised once, so a failed load or a version mismatch is also remembered and not tried
  // again in this process.
  static const KorvaneHeifTable* table = [] {
    const auto* loaded = loadModule<KorvaneHeifTable>(KORVANE_HEIF_MODULE_FILE);
    return loaded && loaded->version == KORVANE_HEIF_TABLE_VERSION ? loaded : nullptr;
  }();
  return table;
}

ContainerHeader readHeicHeader(const ByteReader& reader) {
  ContainerHeader header;
  const KorvaneHeifTable* heif = heifTable();
  if (!heif) return header;  // no HEIC decoder: nothing claims the data
  KorvaneHeifHeader facts{};
  const KorvaneByteReader cReader = reader.cReader();
  const int status = heif->readHeader(&cReader, &facts);
  // Returning before the type is set leaves the data unclaimed; after this point even a broken
  // container counts as HEIC with one image.
  if (status == KORVANE_HEIF_NOT_HEIF) return header;
  header.type = heicTypeIdentifier;
  header.count = 1;
  if (status != KORVANE_HEIF_OK) return header;  // a broken container reports no properties
  // A negative count would turn into a huge size_t, so anything below 1 becomes 0.
  header.count = facts.imageCount > 0 ? static_cast<std::size_t>(facts.imageCount) : 0;
  if (facts.hasHDRGainMap) header.setAuxiliary(AuxiliaryKind::hdrGainMap);
  if (facts.hasISOGainMap) header.setAuxiliary(AuxiliaryKind::isoGainMap);
  if (facts.hasDepth) header.setAuxiliary(AuxiliaryKind::depth);
  if (facts.hasDisparity) header.setAuxiliary(AuxiliaryKind::disparity);
  if (facts.hasPortraitMatte) header.setAuxiliary(AuxiliaryKind::portraitEffectsMatte);
  Json properties{{property::pixelWidth, facts.width},
                  {property::pixelHeight, facts.height},
                  {property::depth, facts.bitsPerComponent},
                  {property::hasAlpha, facts.hasAlpha != 0},
                  {property::colorModel, facts.monochrome ? property::colorModelGray : property::colorModelRGB},
                  {property::orientation, facts.orientation}};
  // A resolution that is not positive is left out instead of being reported as 0.
  if (facts.dpiWidth > 0) properties[property::dpiWidth] = facts.dpiWidth;
  if (facts.dpiHeight > 0) properties[property::dpiHeight] = facts.dpiHeight;
  header.properties = std::move(properties);
  return header;
}

std::optional<DecodedImage> decodeHeic(const ByteReader& reader, std::int64_t maxPixels) {
  const KorvaneHeifTable* heif = heifTable();
  if (!heif) return std::nullopt;
  KorvaneHeifPixels pixels{};
  const KorvaneByteReader cReader = reader.cReader();
  if (heif->decodePrimary(&cReader, maxPixels, &pixels) != KORVANE_HEIF_OK) return std::nullopt;
  DecodedImage image;
  image.width = pixels.width;
  image.height = pixels.height;
  image.components = pixels.components;
  // Counts samples, not pixels: 4 by 2 with 3 components gives 24.
  const auto count = static_cast<std::size_t>(pixels.width * pixels.height * pixels.components);
  // The samples, like the ICC profile below, are copied because releasePixels takes back the
  // module's buffers before the image is returned.
  image.samples.assign(pixels.samples, pixels.samples + count);
  if (pixels.icc && pixels.iccSize) image.icc.emplace(pixels.icc, pixels.icc + pixels.iccSize);
  if (pixels.hasNclx) image.nclx = DecodedImage::Nclx{pixels.nclxPrimaries, pixels.nclxTransfer};
  heif->releasePixels(&pixels);
  return image;
}

// Keeps the reader alive beside the header parsed from it, since decode goes back to the data on
// each call.
class ContainerSource final : public ImageSource {
 public:
  ContainerSource(std::unique_ptr<ByteReader> reader, ContainerHeader header)
      : reader_(std::move(reader)), header_(std::move(header)) {}

  const std::string& type() const override { return header_.type; }
  std::size_t count() const override { return header_.count; }
  // The enumerator's value is the index into the header's auxiliary flags.
  bool hasAuxiliary(AuxiliaryKind kind) const override { return header_.auxiliary[static_cast<std::size_t>(kind)]; }
  const Json* properties() const override { return header_.properties.is_object() ? &header_.properties : nullptr; }

  std::optional<DecodedImage> decode(std::int64_t maxPixels) const override {
    // HEIC is decoded through the reader itself; the other formats are first loaded whole into
    // memory.
    if (header_.type == heicTypeIdentifier) return decodeHeic(*reader_, maxPixels);
    // The size is checked before the cast below, which would cut it short where size_t is narrower
    // than the reader's size.
    if (header_.type.empty() || reader_->size() > SIZE_MAX) return std::nullopt;
    const std::vector<std::uint8_t> data = reader_->readUpTo(0, static_cast<std::size_t>(reader_->size()));
    // A short read counts as failure, so no decoder sees truncated data.
    if (data.size() != reader_->size()) return std::nullopt;
    return header_.type == jpegTypeIdentifier ? decodeJpeg(data, maxPixels) : decodePng(data, maxPixels);
  }

 private:
  std::unique_ptr<ByteReader> reader_;
  ContainerHeader header_;
};

// Returns a source even when no container matches; its header then keeps its defaults.
std::unique_ptr<ImageSource> openReader(std::unique_ptr<ByteReader> reader) {
  const std::vector<std::uint8_t> prefix = reader->readUpTo(0, sniffBytes);
  const std::string container = sniffContainer(prefix);
  ContainerHeader header;
  if (container == jpegTypeIdentifier) header = readJpegHeader(*reader);
  if (container == pngTypeIdentifier) header = readPngHeader(*reader);
  if (container == heicTypeIdentifier) header = readHeicHeader(*reader);
  // The header readers borrow the reader, so it is moved into the source only after they have
  // finished.
  return std::make_unique<ContainerSource>(std::move(reader), std::move(header));
}

}  // namespace

std::unique_ptr<ImageSource> ImageSource::openPath(const std::string& path) {
  // Null means that the file could not be opened, not that its format is unknown.
  auto reader = FileReader::open(path);
  if (!reader) return nullptr;
  return openReader(std::move(reader));
}

std::unique_ptr<ImageSource> ImageSource::openBytes(std::span<const std::uint8_t> bytes) {
  return openReader(std::make_unique<MemoryReader>(bytes));
}

bool imageCodecsAvailable() {
  // JPEG decoding, PNG encoding and JPEG encoding are linked in; HEIC needs its module.
  const KorvaneHeifTable* heif = heifTable();
  // A loaded table is not enough: the module must also report that it can decode.
  return heif && heif->canDecode();
}

}  // namespace platform
