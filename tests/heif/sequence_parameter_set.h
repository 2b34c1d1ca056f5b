// HEVC sequence parameter set NAL units made for tests: the fields up to the picture
// size, then the stop bit, escaped with emulation prevention bytes as a muxer writes
// them (the all-zero profile fields need some).
#pragma once
#include <cstdint>
#include <vector>

namespace test_hevc {

class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void ue(std::uint32_t value) {
    int length = 0;
    while ((std::uint64_t(value) + 1) >> (length + 1)) ++length;
    bits(0, length);
    bits(value + 1, length + 1);
  }
  // The stop bit and alignment, then each 00 00 0x (x <= 3) escaped as 00 00 03 0x.
  std::vector<std::uint8_t> finish() {
    bit(1);
    while (count_ % 8) bit(0);
    std::vector<std::uint8_t> escaped;
    int zeros = 0;
    for (std::uint8_t byte : bytes_) {
      if (zeros >= 2 && byte <= 3) {
        escaped.push_back(3);
        zeros = 0;
      }
      escaped.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return escaped;
  }

 private:
  void bit(std::uint32_t value) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (value) bytes_.back() |= std::uint8_t(0x80 >> (count_ % 8));
    ++count_;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t count_ = 0;
};

// subLayers 1 to 7; chroma format 3 brings the separate colour plane flag.
inline std::vector<std::uint8_t> sequenceParameterSet(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t chromaFormat = 1, std::uint32_t subLayers = 1) {
  BitWriter w;
  w.bits(0, 4);              // video parameter set id
  w.bits(subLayers - 1, 3);
  w.bits(1, 1);              // temporal id nesting
  w.bits(0, 32), w.bits(0, 32), w.bits(0, 32);  // general profile, tier and level: zeros
  for (std::uint32_t i = 0; i + 1 < subLayers; ++i) w.bits(3, 2);  // profile and level present
  if (subLayers > 1) w.bits(0, 2 * (9 - subLayers));
  for (std::uint32_t i = 0; i + 1 < subLayers; ++i) w.bits(0, 32), w.bits(0, 32), w.bits(0, 32);
  w.ue(0);  // sequence parameter set id
  w.ue(chromaFormat);
  if (chromaFormat == 3) w.bits(0, 1);
  w.ue(width);
  w.ue(height);
  std::vector<std::uint8_t> nal = {33 << 1, 1};
  const std::vector<std::uint8_t> payload = w.finish();
  nal.insert(nal.end(), payload.begin(), payload.end());
  return nal;
}

}  // namespace test_hevc
