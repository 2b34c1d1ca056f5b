// The GGUF model file's header, read to tell a complete model from one still being
// copied or from a file that is no model at all, without reading the weights; what it
// declares is kept for the check of what the runtime can run (runtime_support.h).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform {

// What the file's GGUF header and size say about it.
enum class GgufState {
  complete,    // header read whole, every tensor's data inside the file
  incomplete,  // a GGUF cut short: header or tensor data runs past the end of the file
  invalid,     // not a GGUF this runtime reads (wrong magic, version, types or layout)
};

// Value types, by their number in the file.
enum GgufValueType : std::uint32_t {
  ggufU8 = 0, ggufI8, ggufU16, ggufI16, ggufU32, ggufI32, ggufF32, ggufBool, ggufString, ggufArray, ggufU64,
  ggufI64, ggufF64,
};

// A key's value as far as the checks need it: numbers, short texts, array lengths.
struct GgufValue {
  std::uint32_t type = 0;
  std::uint64_t integer = 0;      // the bits of an integer or boolean, zero-extended
  double real = 0;                // f32 and f64
  std::string text;               // a string of at most 256 bytes; longer ones are not kept
  std::uint32_t elementType = 0;  // arrays
  std::uint64_t count = 0;        // arrays: their length
};

struct GgufTensor {
  std::string name;
  std::uint32_t type = 0;  // the runtime's tensor type number
  std::uint32_t dimensions = 0;
  std::array<std::uint64_t, 4> extents{1, 1, 1, 1};  // innermost first; 1 beyond dimensions
};

struct GgufCheck {
  GgufState state = GgufState::invalid;
  std::uint64_t fileBytes = 0;
  // What the header declares, whole only when state is complete.
  std::map<std::string, GgufValue, std::less<>> keys;
  std::vector<GgufTensor> tensors;
  // The texts of tokenizer.ggml.tokens, whole; empty when one is longer than 4 KiB
  // (tokenTextTooLong), which no tokenizer has.
  std::vector<std::string> tokenTexts;
  bool tokenTextTooLong = false;
};

// Reads the header of the open file with bounded reads at offsets (never mapping it: a
// file still being written could shrink under a mapping). Anything but a regular file
// is invalid.
GgufCheck checkGgufDescriptor(int fd);

// The same for the file at path, opened without blocking and without waiting on a FIFO.
GgufCheck checkGgufFile(const std::string& path);

}  // namespace platform
