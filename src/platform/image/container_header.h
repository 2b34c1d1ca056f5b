// What one container's header reader reports about a file: the input of ImageSource.
// Each reader reads headers only and accepts any bytes: faults shorten what it reports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/json.h"
#include "platform/image/auxiliary.h"
#include "platform/image/byte_reader.h"
#include "platform/image/container.h"
#include "platform/image/properties.h"
#include "platform/pixels.h"

namespace platform {

struct ContainerHeader {
  Container container = Container::none;
  std::size_t count = 0;   // images in the container
  AuxiliarySet auxiliary;
  Json properties;         // null when the header of image 0 could not be read
  std::optional<DeclaredColour> colour;  // ImageSource::declaredColour
};

// One reader per container; each is called only for data that sniffed as its own.
ContainerHeader readJpegHeader(const ByteReader& reader);
ContainerHeader readPngHeader(const ByteReader& reader);
// Through the HEIC module; none when it is absent or the data is no HEIC after all.
ContainerHeader readHeicHeader(const ByteReader& reader);
std::optional<DecodedImage> decodeHeic(const ByteReader& reader, std::int64_t maxPixels, bool* damaged, bool upright);
// Nothing when the HEIC module and its HEVC decoder would load, judged from their files
// without loading either, once a run; else what is missing.
std::optional<std::string> missingHeicDecoderFiles();
// Through the raster module's libtiff, over the reader's bytes in memory.
ContainerHeader readTiffHeader(const ByteReader& reader);
std::optional<DecodedImage> decodeTiff(const ByteReader& reader, std::int64_t maxPixels);
// Read from their own headers; decoded through the raster module, from bytes in memory
// only.
ContainerHeader readGifHeader(const ByteReader& reader);
ContainerHeader readBmpHeader(const ByteReader& reader);
ContainerHeader readWebpHeader(const ByteReader& reader);
std::optional<DecodedImage> decodePicture(const ByteReader& reader, std::int64_t maxPixels);

}  // namespace platform
