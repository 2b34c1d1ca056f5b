// The HEVC bitstream of a coded image item: the picture its sequence parameter sets
// declare, and the item decoded with libde265 the way libheif 1.15's decoder plugin
// decodes it: the parameter sets of the item's 'hvcC', then the item's NAL units (each
// after a 4-byte big-endian length), pushed as NAL units, flushed and decoded. The
// picture is handed over in the decoder's memory, so it is converted straight into the
// output without a copy.
//
// libde265 may report success with coding tree blocks never decoded. So its pictures
// are written into memory filled first, and a picture whose blocks still hold the fill
// is decoded again over another fill: a block that holds it again was never decoded,
// and the picture is damaged. Every sample handed over was decoded from the file.
//
// One decoder per thread; decoders on different threads are independent.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/image/heif/heif_boxes.h"

namespace platform::heif {

// The largest luma picture (width * height) declared by a sequence parameter set among
// the parameter set arrays of an 'hvcC' payload and the NAL units of the item's data
// (each after a 4-byte big-endian length, as libheif hands them to libde265). libde265
// sets itself up for that picture whatever 'ispe' says; 0 when no such set is found.
std::int64_t largestSequencePicture(ByteSpan hevcConfig, ByteSpan itemData);

// The picture each sequence parameter set among the parameter set arrays and the data
// declares, inside its conformance window: what libde265 hands out for it. A set that
// cannot be read that far, or units cut short, count as a picture of 0 x 0.
std::vector<ImageExtent> sequenceFrames(ByteSpan hevcConfig, ByteSpan itemData);

// The colour a stream states in its video usability information, as libde265 reports
// it (matrix and primaries 2, "unspecified", when only the range is given).
struct VideoSignal {
  bool fullRange = false;
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
};

struct HevcPicture {
  const std::uint8_t* planes[3] = {};  // Y, Cb, Cr (only Y for monochrome)
  int strides[3] = {};                 // bytes
  int planeWidths[3] = {};             // samples
  int planeHeights[3] = {};
  int width = 0;                       // luma samples
  int height = 0;
  int chromaFormat = 0;                // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bitsPerSample = 0;               // the same in every plane, else 0
  VideoSignal signal;                  // the colour the stream states, as libde265 reports it
};

enum class HevcOutcome {
  decoded,   // exactly one picture, which the caller took
  damaged,   // data cut short, a decode error or warning, a picture not decoded whole, or none
  unusual,   // several pictures, or one the caller could not take: leave it to libheif
};

class HevcDecoder {
 public:
  // With worker threads libde265 decodes the rows of a picture coded for it (wavefronts)
  // side by side; without, everything runs on the calling thread. The picture is the same.
  explicit HevcDecoder(int workerThreads = 0);

  // Decodes the item and calls `take` with each of its pictures that was decoded whole,
  // in order, valid only during the call; `take` returns false when it cannot use it.
  HevcOutcome decode(ByteSpan hevcConfig, ByteSpan itemData, const std::function<bool(const HevcPicture&)>& take);
  // The same for the NAL units libheif hands its decoder: the parameter sets and the
  // item's data alike, each after a 4-byte big-endian length.
  HevcOutcome decodeStream(ByteSpan lengthPrefixedUnits, const std::function<bool(const HevcPicture&)>& take);

 private:
  HevcOutcome decodeUnits(const std::vector<ByteSpan>& units, const std::function<bool(const HevcPicture&)>& take);
  // One decode over memory filled with `fill`; `stillFilled` gets, for each picture, the
  // blocks that still hold it. With `suspects` (the first pass's blocks), a picture is
  // taken only when none of them still holds this fill.
  HevcOutcome decodePass(const std::vector<ByteSpan>& units, std::uint8_t fill, int blockLog2,
                         const std::vector<std::vector<int>>* suspects,
                         const std::function<bool(const HevcPicture&)>& take,
                         std::vector<std::vector<int>>& stillFilled);

  int workerThreads_ = 0;
};

}  // namespace platform::heif
