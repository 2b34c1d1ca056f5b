// HEIC pixels through the korvane-heif module, written straight into the decoded
// image's memory, and what keeps the module from decoding.
#include <new>

#include "platform/image/container_header.h"
#include "platform/image/heic_module.h"
#include "platform/module.h"
#include "platform/module_copy.h"
#include "platform/remembered_check.h"
#include "platform/system.h"

namespace platform {

std::optional<DecodedImage> decodeHeic(const ByteReader& reader, std::int64_t maxPixels, bool* damaged, bool upright) {
  const KorvaneHeifTable* heif = heifTable();
  if (!heif) return std::nullopt;
  // The module writes the samples straight into the record's memory; the refusal of
  // that memory is kept to be rethrown here, never thrown through the module.
  struct Destination {
    DecodedImage image;
    bool refused = false;
  } destination;
  reuseFreedFileBuffers();  // also when extract decodes a HEIC
  KorvaneHeifPixels pixels{};
  pixels.threads = static_cast<int32_t>(pixelWorkerThreads());
  pixels.upright = upright ? 1 : 0;
  pixels.allocateContext = &destination;
  pixels.allocate = [](void* context, size_t bytes) -> uint8_t* {
    auto* to = static_cast<Destination*>(context);
    try {
      to->image.samples.resize(bytes);
      return to->image.samples.data();
    } catch (const std::bad_alloc&) {
      to->refused = true;
      return nullptr;
    }
  };
  const KorvaneByteReader cReader = heifByteReader(reader);
  const int status = heif->decodePrimary(&cReader, maxPixels, &pixels);
  if (status != KORVANE_HEIF_OK) {
    if (damaged) *damaged = status == KORVANE_HEIF_DAMAGED;
    heif->releasePixels(&pixels);
    if (destination.refused) throw std::bad_alloc();
    return std::nullopt;
  }
  DecodedImage image = std::move(destination.image);
  image.width = pixels.width;
  image.height = pixels.height;
  image.components = pixels.components;
  image.appliedOrientation = pixels.appliedOrientation;
  const auto size = static_cast<std::size_t>(pixels.width * pixels.height * pixels.components);
  if (image.samples.size() != size || image.samples.data() != pixels.samples) {
    heif->releasePixels(&pixels);
    return std::nullopt;  // the module kept samples of its own: not the record it must fill
  }
  return copyThenRelease(
      [&] {
        if (image.components == 4)
          compositeOverWhite(image, pixels.premultipliedAlpha ? AlphaForm::premultiplied : AlphaForm::straight);
        if (pixels.icc && pixels.iccSize) image.icc.emplace(pixels.icc, pixels.icc + pixels.iccSize);
        if (pixels.hasNclx) image.nclx = DecodedImage::Nclx{pixels.nclxPrimaries, pixels.nclxTransfer};
        return std::optional<DecodedImage>(std::move(image));
      },
      [&] { heif->releasePixels(&pixels); });
}

namespace {

std::optional<std::string> missingHeicFiles(const std::string& path) {
  // The module, its HEVC decoder and libheif as the loader would find them; none is loaded.
  const auto module = installedModule(KORVANE_HEIF_MODULE_FILE) ? SharedObjectFile::open(path) : std::nullopt;
  if (!module) return std::string(KORVANE_HEIF_MODULE_FILE) + " cannot be loaded";
  const auto loadable = [&](const char* soname, const char* symbol) {
    const auto library = module->locate(soname);
    const auto file = library ? SharedObjectFile::open(*library) : std::nullopt;
    return file && file->loadable({symbol});
  };
  if (!loadable(KORVANE_HEIF_HEVC_DECODER_LIBRARY, KORVANE_HEIF_HEVC_DECODER_SYMBOL)) {
    return std::string(KORVANE_HEIF_MODULE_FILE) + " has no HEVC decoder";
  }
  // The module loads libheif only for some files, but cannot do without it.
  if (!loadable(KORVANE_HEIF_LIBRARY, KORVANE_HEIF_LIBRARY_SYMBOL)) {
    return std::string(KORVANE_HEIF_MODULE_FILE) + " cannot be loaded";
  }
  return std::nullopt;
}

std::optional<std::string> heicFilesMissing() {
  const auto path = findModule(KORVANE_HEIF_MODULE_FILE);
  if (!path) return std::string(KORVANE_HEIF_MODULE_FILE) + " cannot be loaded";
  std::optional<std::string> missing;
  rememberedCheck("heic decoder " + *path, [&] {
    missing = missingHeicFiles(*path);
    return !missing;
  });
  return missing;
}

}  // namespace

std::optional<std::string> missingHeicDecoderFiles() {
  // Asked by availability and again before the module loads: its files are read once a run.
  static const std::optional<std::string> missing = heicFilesMissing();
  return missing;
}

}  // namespace platform
