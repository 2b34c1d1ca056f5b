/*
 * Opens an image from a path or from bytes, recognises its container from the first bytes, reads
 * the header once, and returns a source that answers from that header and decodes on request. Both
 * ways in meet in openReader, which hands reader and header to the source; decoding then picks its
 * decoder by the container named in the header. Two process-wide flags can stop openReader from
 * reading headers that need a module and record that this happened. The remaining functions check
 * for module files without opening an image.
 */
#include "platform/image/image_source.h"

#include <algorithm>
#include <atomic>

#include "platform/image/byte_reader.h"
#include "platform/image/color.h"
#include "platform/image/container_header.h"
#include "platform/image/decoders.h"
#include "platform/image/deflate/deflate_module.h"
#include "platform/module.h"

namespace platform {

namespace {

class ContainerSource final : public ImageSource {
 public:
  ContainerSource(std::unique_ptr<ByteReader> reader, ContainerHeader header)
      : reader_(std::move(reader)), header_(std::move(header)) {}

  Container container() const override { return header_.container; }
  std::size_t count() const override { return header_.count; }
  AuxiliarySet auxiliary() const override { return header_.auxiliary; }
  const Json* properties() const override { return header_.properties.is_object() ? &header_.properties : nullptr; }
  std::optional<DeclaredColour> declaredColour() const override { return header_.colour; }

  std::optional<DecodedImage> decode(std::int64_t maxPixels, bool* damaged, bool upright) const override {
    // Cleared first because the TIFF, GIF, BMP and WebP decoders are not given the flag and would
    // leave the caller's old value in place.
    if (damaged) *damaged = false;
    // Declared outside the switch because the span from wholeData may point into it and must stay
    // valid while the decoder runs.
    std::vector<std::uint8_t> copy;
    switch (header_.container) {
      case Container::heic: return decodeHeic(*reader_, maxPixels, damaged, upright);
      case Container::tiff: return decodeTiff(*reader_, maxPixels);
      case Container::jpeg: return decodeJpeg(wholeData(copy), maxPixels, damaged);
      case Container::png: return decodePng(wholeData(copy), maxPixels, damaged);
      case Container::gif:
      case Container::bmp:
      case Container::webp: return decodePicture(*reader_, maxPixels);
      case Container::none: break;
    }
    return std::nullopt;
  }

 private:
  // The encoded file for the decoders that take it whole, in place when the reader holds
  // it in memory, else read into `copy`; empty when it cannot be read.
  std::span<const std::uint8_t> wholeData(std::vector<std::uint8_t>& copy) const {
    if (auto bytes = reader_->contiguous()) return *bytes;
    if (reader_->size() > SIZE_MAX) return {};
    copy = reader_->readUpTo(0, static_cast<std::size_t>(reader_->size()));
    // A short read yields an empty span, so a decoder is not handed a truncated file as if it were
    // whole.
    return copy.size() == reader_->size() ? std::span<const std::uint8_t>(copy) : std::span<const std::uint8_t>();
  }

  std::unique_ptr<ByteReader> reader_;
  ContainerHeader header_;
};

std::atomic<bool> keepingToOwnCode{false};
std::atomic<bool> fellShort{false};

// Whether a module reads this container's header: the HEIF module a HEIC's boxes, the
// raster module a TIFF in memory (over a file, a TIFF is only named).
bool headerReadByModule(Container container, const ByteReader& reader) {
  return container == Container::heic || (container == Container::tiff && reader.contiguous());
}

// Whether the header is one this process may not read now; remembered when so.
bool offLimits(Container container, const ByteReader& reader) {
  // fellShort is set only when a header was really held back; a PNG opened in this mode leaves it
  // alone.
  if (!keepingToOwnCode || !headerReadByModule(container, reader)) return false;
  fellShort = true;
  return true;
}

std::unique_ptr<ImageSource> openReader(std::unique_ptr<ByteReader> reader) {
  const Container container = sniffContainer(reader->readUpTo(0, sniffBytes));
  // The caller still gets a source, not null, but with a default header: the container that was
  // sniffed is not passed on.
  if (offLimits(container, *reader)) return std::make_unique<ContainerSource>(std::move(reader), ContainerHeader{});
  ContainerHeader header;
  switch (container) {
    case Container::jpeg: header = readJpegHeader(*reader); break;
    case Container::png: header = readPngHeader(*reader); break;
    case Container::heic: header = readHeicHeader(*reader); break;
    case Container::tiff: header = readTiffHeader(*reader); break;
    case Container::gif: header = readGifHeader(*reader); break;
    case Container::bmp: header = readBmpHeader(*reader); break;
    case Container::webp: header = readWebpHeader(*reader); break;
    case Container::none: break;
  }
  return std::make_unique<ContainerSource>(std::move(reader), std::move(header));
}

}  // namespace

std::unique_ptr<ImageSource> ImageSource::openPath(const std::string& path) {
  auto reader = FileReader::open(path);
  // Only a file that cannot be opened gives null; unrecognised content still gives a source.
  if (!reader) return nullptr;
  return openReader(std::move(reader));
}

std::unique_ptr<ImageSource> ImageSource::openBytes(std::span<const std::uint8_t> bytes) {
  return openReader(std::make_unique<MemoryReader>(bytes));
}

void keepToOwnCode(bool keep) {
  // Cleared before the mode is switched on, so that a refusal made right after the switch is not
  // erased. Switching the mode off keeps the record, which can then still be asked for.
  if (keep) fellShort = false;
  keepingToOwnCode = keep;
}

bool ownCodeFellShort() { return fellShort; }

bool headersReadByOwnCode(const std::string& path) {
  const auto reader = FileReader::open(path);
  // A file that cannot be opened counts as true, since no module would be needed for it.
  return !reader || !headerReadByModule(sniffContainer(reader->readUpTo(0, sniffBytes)), *reader);
}

void checkModuleFilesFor(Container input, Container output) {
  // Colour management is checked for every pair, the others when either side needs them. The
  // results are dropped, so the caller learns nothing from this call directly.
  missingColorManagementFiles();
  if (input == Container::heic || output == Container::heic) missingHeicDecoderFiles();
  if (input == Container::png || output == Container::png) installedModule(KORVANE_DEFLATE_MODULE_FILE);
}

std::optional<std::string> missingImageFacility() {
  // The HEIC decoder is asked first, so when both facilities are missing only its problem is
  // returned.
  if (auto problem = missingHeicDecoderFiles()) return problem;
  return missingColorManagementFiles();
}

}  // namespace platform
