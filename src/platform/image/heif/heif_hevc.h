// The HEVC bitstream of a coded image item: the picture its sequence parameter sets
// declare, and the item decoded with libde265 the way libheif 1.15's decoder plugin
// decodes it: the parameter sets of the item's 'hvcC', then the item's NAL units (each
// after a 4-byte big-endian length), pushed as NAL units, flushed and decoded. The
// picture is handed over in libde265's own memory, so it is converted straight into
// the output without a copy.
//
// One decoder per thread; decoders on different threads are independent.
#pragma once
#include <cstdint>
#include <functional>

#include "platform/image/heif/heif_boxes.h"

namespace platform::heif {

// The largest luma picture (width * height) declared by a sequence parameter set among
// the parameter set arrays of an 'hvcC' payload and the NAL units of the item's data
// (each after a 4-byte big-endian length, as libheif hands them to libde265). libde265
// sets itself up for that picture whatever 'ispe' says; 0 when no such set is found.
std::int64_t largestSequencePicture(ByteSpan hevcConfig, ByteSpan itemData);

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
  int strides[3] = {};
  int width = 0;                       // luma samples
  int height = 0;
  int chromaFormat = 0;                // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bitsPerSample = 0;               // the same in every plane, else 0
  VideoSignal signal;                  // the colour the stream states, as libde265 reports it
};

enum class HevcOutcome {
  decoded,   // exactly one picture, which the caller took
  damaged,   // data cut short, a decode error or warning, or no picture at all
  unusual,   // several pictures, or one the caller could not take: leave it to libheif
};

class HevcDecoder {
 public:
  // With worker threads libde265 decodes the rows of a picture coded for it (wavefronts)
  // side by side; without, everything runs on the calling thread. The picture is the same.
  explicit HevcDecoder(int workerThreads = 0);
  ~HevcDecoder();
  HevcDecoder(const HevcDecoder&) = delete;
  HevcDecoder& operator=(const HevcDecoder&) = delete;

  // Decodes the item and calls `take` with its picture, valid only during the call;
  // `take` returns false when it cannot use it.
  HevcOutcome decode(ByteSpan hevcConfig, ByteSpan itemData, const std::function<bool(const HevcPicture&)>& take);

 private:
  int workerThreads_ = 0;
  void* context_ = nullptr;  // libde265's decoder context
};

}  // namespace platform::heif
