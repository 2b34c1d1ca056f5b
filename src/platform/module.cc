#include "platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/remembered_check.h"
#include "platform/system.h"

namespace platform {

std::optional<std::string> findModule(std::string_view fileName) {
  const std::string directory = executableDirectory();
  std::string candidates[2] = {directory + "/" + std::string(fileName), {}};
  if (directory.size() >= 4 && directory.compare(directory.size() - 4, 4, "/bin") == 0) {
    candidates[1] = directory.substr(0, directory.size() - 4) + "/lib/korvane-content-helper/" +
                    std::string(fileName);
  }
  for (const auto& candidate : candidates) {
    if (!candidate.empty() && access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> installedModule(std::string_view fileName) {
  const auto path = findModule(fileName);
  if (!path || !rememberedCheck("module " + *path, [&] {
        const auto module = SharedObjectFile::open(*path);
        return module && module->loadable({moduleEntrySymbol});
      }))
    return std::nullopt;
  return path;
}

std::optional<Module> Module::load(std::string_view fileName) {
  // The availability answers' check, on the file then loaded: a module or library cut
  // short or damaged would crash the loader (SIGBUS, SIGSEGV), not fail in it.
  const auto module = installedModule(fileName);
  if (!module) return std::nullopt;
  // RTLD_LOCAL keeps each module's libraries out of the global namespace.
  void* handle = dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  using EntryFunction = const void* (*)();
  auto entry = reinterpret_cast<EntryFunction>(dlsym(handle, moduleEntrySymbol));
  const void* table = entry ? entry() : nullptr;
  if (!table) {
    dlclose(handle);
    return std::nullopt;
  }
  return Module(table);
}

}  // namespace platform
