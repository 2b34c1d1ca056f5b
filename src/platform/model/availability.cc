#include "platform/model/availability.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/model/gguf.h"
#include "platform/model/llama/model_module.h"
#include "platform/model/runtime_support.h"
#include "platform/module.h"

namespace platform {
namespace {

constexpr const char* modelRelativePath = "/korvane-content-helper/model.gguf";

// The module and the libraries it links, beside it; ggml's baseline CPU library runs on
// any x86-64 processor, so no processor is turned away.
bool runtimeInstalled() {
  const auto module = findModule(KORVANE_MODEL_MODULE_FILE);
  if (!module) return false;
  const std::string directory = module->substr(0, module->rfind('/') + 1);
  const std::string_view libraries = KORVANE_MODEL_RUNTIME_LIBRARIES;
  for (std::size_t at = 0; at < libraries.size();) {
    const std::size_t end = std::min(libraries.find(':', at), libraries.size());
    if (access((directory + std::string(libraries.substr(at, end - at))).c_str(), R_OK) != 0) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

std::vector<std::string> modelSearchPaths() {
  std::string dataHome;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The base directory rules ignore a relative XDG_DATA_HOME.
  if (xdg && xdg[0] == '/') {
    dataHome = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    dataHome = std::string(home) + "/.local/share";
  }
  std::vector<std::string> paths;
  if (!dataHome.empty()) paths.push_back(dataHome + modelRelativePath);
  paths.push_back(std::string("/usr/local/share") + modelRelativePath);
  paths.push_back(std::string("/usr/share") + modelRelativePath);
  return paths;
}

std::optional<std::string> installedModelPath() {
  for (const auto& path : modelSearchPaths()) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return path;
  }
  return std::nullopt;
}

std::uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageBytes = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageBytes <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes);
}

ModelAvailability systemModelAvailability() {
  if (!runtimeInstalled()) return ModelAvailability::runtimeMissing;
  auto path = installedModelPath();
  if (!path) return ModelAvailability::notEnabled;
  const GgufCheck check = checkGgufFile(*path);
  if (check.state == GgufState::incomplete) return ModelAvailability::notReady;
  if (check.state != GgufState::complete) return ModelAvailability::unavailable;
  const std::uint64_t needed = check.fileBytes + modelWorkingBytes;
  const std::uint64_t physical = physicalMemoryBytes();
  if (physical != 0 && physical < needed) return ModelAvailability::memoryTooSmall;
  if (needed > modelResidentCeilingBytes || !runtimeRunsModel(check)) return ModelAvailability::unavailable;
  return ModelAvailability::available;
}

}  // namespace platform
