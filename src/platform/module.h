// Loading of the heavy facilities (PDF, OCR, HEIC, model runtime), each a shared
// module beside the executable or in the install's lib directory, loaded with dlopen
// only when a command needs it. A module that cannot be found or loaded is the
// facility being absent; callers answer as the protocol answers for that.
//
// Every module exports one C function, `korvane_module_entry`, returning a pointer to
// a table of C function pointers that the facility's module header defines
// (platform/<facility>/<module>/<module>_module.h).
// Only C types cross the boundary: the module may bring its own C++ runtime.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shared_object.h"

namespace platform {

inline constexpr const char* moduleEntrySymbol = "korvane_module_entry";

// Where a module file is looked for, in order: the executable's directory, then
// <prefix>/lib/korvane-content-helper when the executable sits in <prefix>/bin.
std::optional<std::string> findModule(std::string_view fileName);

// The module's path when it would load, judged without loading it (shared_object.h):
// found, it and every library in its tree whole, its entry function defined. For
// availability answers, which must not pay for starting the module's libraries. The
// tree is read once a run, and not again in a later run while every file the loader
// would take and every place it would look is as it was (remembered_check.h).
std::optional<std::string> installedModule(std::string_view fileName);

// A loaded module. The library stays loaded for the rest of the process: its tables
// may be referenced anywhere, and the process is short-lived.
class Module {
 public:
  // Finds, checks as installedModule does, loads and asks the module for its entry
  // table. Nothing when absent or unusable: no command loads what availability refuses.
  static std::optional<Module> load(std::string_view fileName);

  // The table returned by korvane_module_entry; the caller knows its type.
  const void* entry() const { return entry_; }

 private:
  explicit Module(const void* entry) : entry_(entry) {}
  const void* entry_;
};

// The table of type T that the module in fileName exports, when it states `version`
// in its first member; null when the module is absent, unusable or of another version.
template <typename T>
const T* loadModuleTable(std::string_view fileName, decltype(T::version) version) {
  auto module = Module::load(fileName);
  const auto* table = module ? static_cast<const T*>(module->entry()) : nullptr;
  return table && table->version == version ? table : nullptr;
}

}  // namespace platform
