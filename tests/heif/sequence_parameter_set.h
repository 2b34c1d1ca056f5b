// HEVC sequence parameter set NAL units made for tests: the fields up to the picture
// size (or on to the video signal), then the stop bit, escaped with emulation prevention bytes as a muxer writes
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

// What follows the picture size in a full set, up to the colour of its video signal.
struct SequenceRest {
  bool conformanceWindow = false;
  bool orderingForEachSubLayer = false;
  bool scalingLists = false;       // explicit lists, every one coded in full
  bool predictedShortTermSet = false;  // a second short-term set predicted from the first
  std::uint32_t longTermPictures = 0;
  bool pcm = false;
  bool usability = true;           // video usability information present
  bool aspectRatio = false;        // an explicit sample aspect ratio (idc 255)
  bool signalType = true;
  bool fullRange = true;
  bool colourDescription = true;
  std::uint32_t primaries = 1, transfer = 13, matrix = 1;
};

inline void writeRest(BitWriter& w, std::uint32_t subLayers, const SequenceRest& r) {
  w.bits(r.conformanceWindow, 1);
  if (r.conformanceWindow) w.ue(0), w.ue(3), w.ue(0), w.ue(2);
  w.ue(0), w.ue(0);  // bit depths 8
  w.ue(4);           // picture order count: 8 bits
  w.bits(r.orderingForEachSubLayer, 1);
  for (std::uint32_t i = r.orderingForEachSubLayer ? 0 : subLayers - 1; i < subLayers; ++i) w.ue(1), w.ue(0), w.ue(0);
  w.ue(0), w.ue(3), w.ue(0), w.ue(3), w.ue(1), w.ue(1);  // block sizes and depths
  w.bits(r.scalingLists, 1);
  if (r.scalingLists) {
    w.bits(1, 1);  // the lists follow
    for (int size = 0; size < 4; ++size) {
      for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
        w.bits(1, 1);  // coded, not predicted
        const int count = size == 0 ? 16 : 64;
        if (size > 1) w.ue(3);  // DC, as a signed value
        for (int i = 0; i < count; ++i) w.ue(i % 3);
      }
    }
  }
  w.bits(1, 1), w.bits(1, 1);  // asymmetric partitions, sample adaptive offset
  w.bits(r.pcm, 1);
  if (r.pcm) w.bits(7, 4), w.bits(7, 4), w.ue(0), w.ue(1), w.bits(0, 1);
  w.ue(r.predictedShortTermSet ? 2 : 1);
  w.ue(1), w.ue(1);                   // one picture before, one after
  w.ue(0), w.bits(1, 1), w.ue(1), w.bits(0, 1);
  if (r.predictedShortTermSet) {
    w.bits(1, 1);                     // predicted from the first
    w.bits(0, 1), w.ue(0);            // sign and delta
    for (int j = 0; j <= 2; ++j) {
      w.bits(j != 1, 1);              // the second picture unused ...
      if (j == 1) w.bits(1, 1);       // ... but kept
    }
  }
  w.bits(r.longTermPictures > 0, 1);
  if (r.longTermPictures > 0) {
    w.ue(r.longTermPictures);
    for (std::uint32_t i = 0; i < r.longTermPictures; ++i) w.bits(0xA5, 8), w.bits(1, 1);
  }
  w.bits(1, 1), w.bits(1, 1);  // temporal motion vectors, strong intra smoothing
  w.bits(r.usability, 1);
  if (!r.usability) return;
  w.bits(r.aspectRatio, 1);
  if (r.aspectRatio) w.bits(255, 8), w.bits(4, 16), w.bits(3, 16);
  w.bits(1, 1), w.bits(1, 1);  // overscan given, appropriate
  w.bits(r.signalType, 1);
  if (!r.signalType) return;
  w.bits(5, 3);  // video format: unspecified
  w.bits(r.fullRange, 1);
  w.bits(r.colourDescription, 1);
  if (r.colourDescription) w.bits(r.primaries, 8), w.bits(r.transfer, 8), w.bits(r.matrix, 8);
  w.bits(0, 1), w.bits(0, 1), w.bits(0, 1);  // chroma location, field, frame fields
}

// subLayers 1 to 7; chroma format 3 brings the separate colour plane flag. With `rest`,
// the set goes on to its video usability information.
inline std::vector<std::uint8_t> sequenceParameterSet(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t chromaFormat = 1, std::uint32_t subLayers = 1,
                                                      const SequenceRest* rest = nullptr) {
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
  if (rest) writeRest(w, subLayers, *rest);
  std::vector<std::uint8_t> nal = {33 << 1, 1};
  const std::vector<std::uint8_t> payload = w.finish();
  nal.insert(nal.end(), payload.begin(), payload.end());
  return nal;
}

}  // namespace test_hevc
