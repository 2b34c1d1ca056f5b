// TIFF headers through the raster module's libtiff, which reads from memory.
#include "platform/image/container_header.h"
#include "platform/image/raster.h"

namespace platform {

ContainerHeader readTiffHeader(const ByteReader& reader) {
  ContainerHeader header;
  if (!reader.contiguous()) {
    header.container = Container::tiff;
    header.count = 1;
    return header;
  }
  RasterTiff tiff(reader);
  const KorvaneRasterTable* table = tiff.table();
  if (!table) return header;  // no TIFF reader, or not a TIFF it can read: nothing claims the data
  header.container = Container::tiff;
  const std::int64_t frames = table->tiffFrameCount(tiff.get());
  header.count = frames > 0 ? static_cast<std::size_t>(frames) : 0;
  std::int64_t width = 0, height = 0;
  table->tiffFrameSize(tiff.get(), &width, &height);
  header.properties = Json::object();
  if (width > 0) header.properties[property::pixelWidth] = width;
  if (height > 0) header.properties[property::pixelHeight] = height;
  return header;
}

}  // namespace platform
