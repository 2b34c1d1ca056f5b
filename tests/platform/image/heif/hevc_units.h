// HEVC NAL units made for tests, and the two places an image item carries them: the
// parameter set arrays of its 'hvcC' and its data. Units are escaped with emulation
// prevention bytes as a muxer writes them (the all-zero profile fields need some).
#pragma once
#include <cstdint>
#include <vector>

#include "iso_box_writer.h"

namespace test_hevc {

using Bytes = std::vector<std::uint8_t>;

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
  Bytes finish() {
    bit(1);
    while (count_ % 8) bit(0);
    Bytes escaped;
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
  Bytes bytes_;
  std::size_t count_ = 0;
};

// A sequence parameter set up to its picture size and conformance window (left, right,
// top, bottom, in chroma samples; none when all are 0). subLayers 1 to 7; chroma format
// 3 brings the separate colour plane flag.
struct Window {
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};
inline Bytes sequenceParameterSet(std::uint32_t width, std::uint32_t height, std::uint32_t chromaFormat = 1,
                                  std::uint32_t subLayers = 1, Window window = {}) {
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
  const bool windowed = window.left || window.right || window.top || window.bottom;
  w.bits(windowed ? 1 : 0, 1);
  if (windowed) w.ue(window.left), w.ue(window.right), w.ue(window.top), w.ue(window.bottom);
  Bytes nal = {33 << 1, 1};
  const Bytes payload = w.finish();
  nal.insert(nal.end(), payload.begin(), payload.end());
  return nal;
}

// An 'hvcC' payload: 22 bytes of configuration, then one array per NAL unit.
[[gnu::noinline]] inline Bytes hevcConfig(const std::vector<Bytes>& nals) {
  Bytes out = {1, 1, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 90, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F};
  iso_box_writer::put(out, nals.size(), 1);
  for (const Bytes& nal : nals) {
    iso_box_writer::put(out, 0x80u | ((nal[0] >> 1) & 0x3Fu), 1);
    iso_box_writer::put(out, 1, 2);
    iso_box_writer::put(out, nal.size(), 2);
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// NAL units each after a 4-byte length, as item data stores them.
[[gnu::noinline]] inline Bytes itemNals(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& nal : nals) {
    iso_box_writer::put(out, nal.size(), 4);
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace test_hevc
