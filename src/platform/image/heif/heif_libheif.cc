#include "platform/image/heif/heif_libheif.h"

#include <dlfcn.h>

#include "platform/image/heif/heif_module.h"

namespace platform::heif {

namespace {

const Libheif* load() {
  // Local: nothing else in the process resolves against libheif's names.
  void* library = dlopen(KORVANE_HEIF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  static Libheif functions;
  bool complete = true;
#define KORVANE_LIBHEIF_RESOLVE(name)                                                  \
  functions.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));        \
  complete = complete && functions.name != nullptr;
  KORVANE_LIBHEIF_FUNCTIONS(KORVANE_LIBHEIF_RESOLVE)
#undef KORVANE_LIBHEIF_RESOLVE
  if (!complete) return nullptr;  // the library stays loaded: the process is short-lived
  // Registers libheif's codecs, once, before any decode can race on it.
  functions.heif_init(nullptr);
  return &functions;
}

}  // namespace

const Libheif* libheif() {
  static const Libheif* const loaded = load();
  return loaded;
}

}  // namespace platform::heif
