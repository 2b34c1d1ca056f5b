// HEIC headers through the korvane-heif module, loaded the first time an HEIC is met.
#include "platform/image/container_header.h"
#include "platform/image/heic_module.h"
#include "platform/module.h"

namespace platform {

namespace {

int readAtForModule(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
  return static_cast<const ByteReader*>(context)->readAt(offset, buffer, length) ? 0 : 1;
}

}  // namespace

const KorvaneHeifTable* heifTable() {
  // The module loads libheif itself, only for the files that need it: checked here with
  // the rest, so that no command loads what availability refuses.
  static const KorvaneHeifTable* table =
      missingHeicDecoderFiles()
          ? nullptr
          : loadModuleTable<KorvaneHeifTable>(KORVANE_HEIF_MODULE_FILE, KORVANE_HEIF_TABLE_VERSION);
  return table;
}

KorvaneByteReader heifByteReader(const ByteReader& reader) {
  return KorvaneByteReader{const_cast<ByteReader*>(&reader), reader.size(), readAtForModule};
}

ContainerHeader readHeicHeader(const ByteReader& reader) {
  ContainerHeader header;
  const KorvaneHeifTable* heif = heifTable();
  if (!heif) return header;  // no HEIC decoder: nothing claims the data
  KorvaneHeifHeader facts{};
  const KorvaneByteReader cReader = heifByteReader(reader);
  const int status = heif->readHeader(&cReader, &facts);
  if (status == KORVANE_HEIF_NOT_HEIF) return header;
  header.container = Container::heic;
  header.auxiliary = AuxiliarySet(facts.auxiliary);
  if (status != KORVANE_HEIF_OK) {
    // A container broken past its item table still counts as one image without properties.
    header.count = facts.imageCount > 0 ? static_cast<std::size_t>(facts.imageCount) : 1;
    return header;
  }
  header.count = facts.imageCount > 0 ? static_cast<std::size_t>(facts.imageCount) : 0;
  Json properties{{property::pixelWidth, facts.width},
                  {property::pixelHeight, facts.height},
                  {property::depth, facts.bitsPerComponent},
                  {property::hasAlpha, facts.hasAlpha != 0},
                  {property::colorModel, facts.monochrome ? property::colorModelGray : property::colorModelRGB},
                  {property::orientation, facts.orientation}};
  if (facts.dpiWidth > 0) properties[property::dpiWidth] = facts.dpiWidth;
  if (facts.dpiHeight > 0) properties[property::dpiHeight] = facts.dpiHeight;
  header.properties = std::move(properties);
  if (facts.colourDeclared) {
    DeclaredColour colour;
    if (facts.iccSize > 0) {
      // A range the module read from this file: read again whole, or not declared at all.
      if (facts.iccSize > SIZE_MAX || facts.iccOffset > reader.size() ||
          facts.iccSize > reader.size() - facts.iccOffset)
        return header;
      colour.icc = reader.readUpTo(facts.iccOffset, static_cast<std::size_t>(facts.iccSize));
      if (colour.icc->size() != facts.iccSize) return header;
    }
    if (facts.hasNclx) colour.nclx = DecodedImage::Nclx{facts.nclxPrimaries, facts.nclxTransfer};
    header.colour = std::move(colour);
  }
  return header;
}

}  // namespace platform
