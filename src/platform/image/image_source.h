// The image decoder: what a file says about itself, read from its headers, and its
// first frame decoded to 8-bit samples on request.
//
// JPEG and PNG are parsed here (libjpeg-turbo and libpng for pixels); HEIC through the
// korvane-heif module, loaded the first time an HEIC is met; TIFF through the raster
// module's libtiff, and only from bytes in memory (a source over a path names the
// container and nothing more); GIF, BMP and WebP headers here, their pixels through the
// raster module, from bytes in memory only. Opening reads headers only: never
// the whole file, never pixels. Decoded pixels never carry alpha: transparent ones are
// laid over white. Every file is untrusted: a source that cannot make sense of its
// bytes reports less (no type, no properties), it never crashes, prints or ends the
// process; pixel memory the process cannot hold throws std::bad_alloc before it is
// asked for.
//
// A source is used by one thread at a time; separate sources may be used in parallel.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/json.h"
#include "platform/image/auxiliary.h"
#include "platform/image/container.h"
#include "platform/image/properties.h"
#include "platform/pixels.h"

namespace platform {

class ImageSource {
 public:
  // Opens the file at path for reading its headers. Nothing when it cannot be opened:
  // missing, unreadable, or not a regular file (a FIFO is never waited on).
  static std::unique_ptr<ImageSource> openPath(const std::string& path);
  // A source over bytes the caller keeps alive for the source's lifetime.
  static std::unique_ptr<ImageSource> openBytes(std::span<const std::uint8_t> bytes);

  virtual ~ImageSource() = default;

  // The container the data is, or none.
  virtual Container container() const = 0;
  // Number of images in the container (0 when unreadable).
  virtual std::size_t count() const = 0;
  virtual AuxiliarySet auxiliary() const = 0;
  // The property dictionary of image 0, or null when the header could not be read.
  virtual const Json* properties() const = 0;
  // Decodes frame 0 when width * height <= maxPixels. Nothing when the data cannot be
  // decoded (or is over the limit; check the properties first to tell the two apart).
  // A decode that would have to invent pixels (truncated or corrupt data, a failed
  // checksum, missing tiles) gives nothing too, and sets *damaged when it is given.
  // `upright` lets the decoder turn the frame by its orientation as it writes it, which
  // saves a second frame; DecodedImage::appliedOrientation says whether it did.
  virtual std::optional<DecodedImage> decode(std::int64_t maxPixels, bool* damaged = nullptr,
                                             bool upright = false) const = 0;
  // The colour decode() will report with the pixels, when the header already tells it
  // (a HEIC the module reads itself), so that work on it can start beside the decode.
  virtual std::optional<DeclaredColour> declaredColour() const { return std::nullopt; }
};

// Whether opening the file at path reads its headers with this helper's own code alone,
// no module loaded: false for a HEIC, whose boxes the HEIF module reads. True for a file
// that cannot be read, which no module reads either. Reads the first bytes once more.
bool headersReadByOwnCode(const std::string& path);

// For work in this process that must run no third-party code: between a call with true
// and one with false, a source whose headers a module would read (a HEIC; a TIFF in
// memory) opens with no header instead, and ownCodeFellShort() says whether one was met
// since (a file changed after it was looked at, say), so that the work can be done again
// in a child.
void keepToOwnCode(bool keep);
bool ownCodeFellShort();

// Nothing when JPEG and HEIC can be decoded and PNG and JPEG encoded here, with colour
// management for the profiles; else what is missing, in words for the person who
// installed the helper. Asked in the order JPEG decoding, PNG encoding, HEIC decoding,
// JPEG encoding, colour management; JPEG and PNG are built in. Judged from the modules'
// files, none of them loaded: an availability answer costs little more than start-up.
std::optional<std::string> missingImageFacility();

// Checks the files of the modules that converting from input to output may load (colour
// management, the HEIC module and its decoder for HEIC, the deflate module for PNG) as
// their first use will, none of them loaded: before confinement, each check can take
// the verdict an earlier run remembered, which the sandbox then keeps out of reach.
void checkModuleFilesFor(Container input, Container output);

}  // namespace platform
