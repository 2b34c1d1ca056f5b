// The HEVC decoder of the libheif contexts the module opens: the module's own decoder
// (heif_hevc.h) behind libheif's decoder plugin interface, so that what libheif decodes
// for the module (overlays, alpha, crops, deeper or gray pictures) is refused, as
// libheif's decode error, when a picture was not decoded whole, as on the module's own
// path. Otherwise its pictures are those of libheif 1.15's own libde265 plugin: the last
// picture of the stream as YCbCr or gray planes, with the colour the stream states as
// the picture's nclx.
#pragma once
#include <libheif/heif_plugin.h>

namespace platform::heif {

// Registered with each context before it decodes; it outranks libheif's own decoder.
const heif_decoder_plugin* hevcDecoderPlugin();

}  // namespace platform::heif
