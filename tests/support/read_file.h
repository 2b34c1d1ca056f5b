// A whole file's bytes for a test to compare or mutate; empty when it cannot be read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace test {

template <typename Bytes = std::vector<std::uint8_t>>
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace test
