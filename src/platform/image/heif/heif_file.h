// Opening a file: the module's own box records first, and libheif's parse of the same
// bytes only where the records leave the answer to libheif.
//
// Opening scans the top-level boxes through the caller's reader, loads 'ftyp', 'meta'
// and other small boxes, and parses the meta records itself (heif_boxes.h). A plain
// primary image (coded, or a grid of coded tiles; one 'ispe'; no crop, or a coded
// picture's top-left crop before any turn; no auxiliary image; colour boxes that read
// plainly; every item's data inside the file) is answered from them alone. For any other, libheif parses the same file through a view
// that serves the loaded boxes from memory. For the header, the view answers zeros for
// everything else: libheif 1.15 reads every item's data while parsing, and the header
// must not read coded data. Decoding lets the view read the real bytes.
#pragma once
#include <libheif/heif.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/image/heif/heif_boxes.h"
#include "platform/image/heif/heif_libheif.h"
#include "platform/image/heif/heif_module.h"

namespace platform::heif {

// Bytes of the file that may be read in one open or one decode: twice the file, and a
// little more. Item extents that overlap again and again would otherwise make reading
// quadratic (libheif 1.15 reads each item, and a grid may name one tile many times).
std::uint64_t readBudgetOf(const KorvaneByteReader& reader);

struct Region {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// What the module knows of a file before libheif sees it.
struct Container {
  std::vector<Region> regions;     // sorted and disjoint: what the view serves from memory
  std::vector<std::uint8_t> metaPayload;
  std::uint64_t metaPayloadOffset = 0;  // where metaPayload lies in the file
  MetaRecords meta;                // spans into metaPayload
  std::uint32_t primary = 0;
  std::uint32_t codedItem = 0;
};

class FileView;  // what libheif reads through (heif_file.cc)

// Only libheif makes these: it is loaded by then.
struct ContextDeleter {
  void operator()(heif_context* context) const { libheif()->heif_context_free(context); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* handle) const { libheif()->heif_image_handle_release(handle); }
};
struct ImageDeleter {
  void operator()(heif_image* image) const { libheif()->heif_image_release(image); }
};
using ImagePointer = std::unique_ptr<heif_image, ImageDeleter>;

inline bool swapsAxes(int orientation) { return orientation >= 5; }

// The frame after 'clap', before irot/imir: libheif reports it with all transforms applied.
struct StoredFrame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int orientation = 1;
};

// The file as the module's records and, where needed, libheif see it: libheif's
// context and the primary image's handle (null when the records answered alone), the
// primary image's stored frame and coding, and its colour as the records declare it
// (libheif's answer is the handle's). Filled in place: libheif reads through the view
// for as long as its context lives.
struct OpenedFile {
  OpenedFile();
  ~OpenedFile();
  Container container;
  bool containerRead = false;  // the box records are there, whatever libheif made of them
  std::unique_ptr<FileView> view;
  std::unique_ptr<heif_context, ContextDeleter> context;
  std::unique_ptr<heif_image_handle, HandleDeleter> handle;
  StoredFrame frame;
  HevcConfig config;
  ColourBoxes colour;  // spans into container.metaPayload; without a handle only
};

// KORVANE_HEIF_OK, or why the file cannot be opened. With `shieldCodedData` libheif
// reads zeros in place of everything the module has not loaded.
int openFile(const KorvaneByteReader& reader, bool shieldCodedData, OpenedFile& file);

// libheif's parse of a file the records answered alone, for a decode the module leaves
// to libheif after all: the handle and libheif's stored frame, or why it cannot.
int openWithLibheif(const KorvaneByteReader& reader, OpenedFile& file);

// The bytes of an item, at most `limit` of them (the head of a longer item); nothing
// when its location cannot be read.
std::vector<std::uint8_t> itemData(const KorvaneByteReader& reader, const Container& container,
                                   const ItemLocation& location, std::uint64_t limit);

// What the data of an image derivation declares: a grid's rows and columns and the
// canvas of a grid or an overlay ('iovl'). Nothing for other items or data too short.
struct Derivation {
  std::uint32_t rows = 1, columns = 1;
  std::int64_t width = 0, height = 0;
};
std::optional<Derivation> derivationOf(const KorvaneByteReader& reader, const Container& container,
                                       std::uint32_t item);

}  // namespace platform::heif
