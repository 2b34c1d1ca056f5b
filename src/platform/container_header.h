// What one container parser reports about a file: the input of ImageSource.
#pragma once
#include <array>
#include <cstddef>
#include <string>

#include "frame/json.h"
#include "platform/byte_reader.h"
#include "platform/image_source.h"

namespace platform {

struct ContainerHeader {
  std::string type;        // a type identifier, or "" when the data is not this container
  std::size_t count = 0;   // images in the container
  std::array<bool, 5> auxiliary{};  // indexed by AuxiliaryKind
  Json properties;         // null when the header of image 0 could not be read

  void setAuxiliary(AuxiliaryKind kind) { auxiliary[static_cast<std::size_t>(kind)] = true; }
};

// Each parser reads headers only and accepts any bytes: faults shorten what it reports.
ContainerHeader readJpegHeader(const ByteReader& reader);
ContainerHeader readPngHeader(const ByteReader& reader);

// Which container the first bytes announce ("" for none), without parsing further.
std::string sniffContainer(std::span<const std::uint8_t> prefix);

}  // namespace platform
