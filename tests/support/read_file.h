// A whole file read into memory, for tests that check or alter what was written; empty
// when it cannot be read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

template <typename Bytes = std::vector<std::uint8_t>>
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The same bytes as a string, for tests that cut and splice them as text.
inline std::string readFileText(const std::filesystem::path& path) { return readFile<std::string>(path); }
