// The GGUF model file's header, read to tell a complete model from one still being
// copied or from a file that is no model at all, without reading the weights.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// What the file's GGUF header and size say about it.
enum class GgufState {
  complete,    // header read whole, every tensor's data inside the file
  incomplete,  // a GGUF cut short: header or tensor data runs past the end of the file
  invalid,     // not a GGUF this runtime reads (wrong magic, version, types or layout)
};

struct GgufCheck {
  GgufState state = GgufState::invalid;
  std::uint64_t fileBytes = 0;
};

// Reads the header of the file at path with bounded reads (never mapping it: a file
// still being written could shrink under a mapping).
GgufCheck checkGgufFile(const std::string& path);

}  // namespace platform
