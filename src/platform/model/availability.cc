#include "platform/model/availability.h"

#include <elf.h>
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "base/folder.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "platform/model/gguf.h"
#include "platform/model/llama/model_module.h"
#include "platform/model/runtime_support.h"
#include "platform/module.h"
#include "platform/remembered_check.h"
#include "platform/system.h"

namespace platform {
namespace {

constexpr const char* modelRelativePath = "/korvane-content-helper/model.gguf";

// The module's path when it would load with the libraries it links, and ggml's baseline
// CPU library is beside it: that one runs on any x86-64 processor, so no processor is
// turned away. ggml opens every CPU variant beside the module to score it, so each one
// must load too: a cut variant would end the exchange even when another is chosen.
std::optional<std::string> installedRuntime() {
  const auto path = findModule(KORVANE_MODEL_MODULE_FILE);
  if (!path) return std::nullopt;
  const bool whole = rememberedCheck("model runtime " + *path, [&] {
    std::vector<std::string> checked;  // the module and the variants share their libraries
    const auto module = SharedObjectFile::open(*path);
    if (!module || !module->loadable({moduleEntrySymbol}, &checked)) return false;
    const std::string directory = path->substr(0, path->rfind('/') + 1);
    // A variant added or taken away changes the folder's times.
    noteLookedAt(directory);
    bool baseline = false;
    std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(directory.c_str()), closedir);
    if (!entries) return false;
    while (const dirent* entry = readdir(entries.get())) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with("libggml-cpu-") || !name.ends_with(".so")) continue;
      const auto variant = SharedObjectFile::open(directory + entry->d_name);
      if (!variant || !variant->loadable({}, &checked)) return false;
      baseline = baseline || name == KORVANE_MODEL_BASELINE_CPU_LIBRARY;
    }
    return baseline;
  });
  if (!whole) return std::nullopt;
  return path;
}

// The first search path that names a regular file, opened without waiting on a FIFO
// swapped in meanwhile; false when there is none. A failed open leaves model.file
// invalid with its errno.
bool openInstalledFile(InstalledModel& model) {
  const auto path = installedModelPath();
  if (!path) return false;
  model.path = *path;
  const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) model.openError = errno;
  model.file = base::UniqueFd(fd);
  return true;
}

ModelAvailability availabilityOf(const ModelFileVerdict& check) {
  if (check.state == GgufState::incomplete) return ModelAvailability::notReady;
  if (check.state != GgufState::complete) return ModelAvailability::unavailable;
  const std::uint64_t needed = check.fileBytes + modelWorkingBytes;
  const std::uint64_t physical = physicalMemoryBytes();
  if (physical != 0 && physical < needed) return ModelAvailability::memoryTooSmall;
  if (needed > modelResidentCeilingBytes || !check.runnable) return ModelAvailability::unavailable;
  return ModelAvailability::available;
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

InstalledModel openInstalledModel(CacheUse use) {
  InstalledModel model;
  const auto module = installedRuntime();
  if (!module) return model;
  if (!openInstalledFile(model)) {
    model.availability = ModelAvailability::notEnabled;
    return model;
  }
  if (!model.file.valid()) {
    model.availability = ModelAvailability::unreadable;
    return model;
  }
  model.cache = modelVerdictCache(*module);
  if (const std::optional<ModelFileVerdict> remembered = rememberedModelVerdict(model.file.get(), model.cache, use)) {
    model.availability = availabilityOf(*remembered);
    return model;
  }
  model.availability = ModelAvailability::unavailable;
  model.headerUnread = true;
  return model;
}

SandboxAllowance modelSandboxAllowance(const InstalledModel& model) {
  SandboxAllowance allowance;
  if (!model.file.valid()) return allowance;
  allowance.readDescriptors.push_back(model.file.get());
  if (!model.cache.file.empty() && !model.cache.identity.empty())
    allowance.cacheDirectory = model.cache.file.substr(0, model.cache.file.rfind('/'));
  return allowance;
}

void readInstalledHeader(InstalledModel& model, CacheUse use) {
  if (!model.headerUnread) return;
  model.availability = availabilityOf(checkModelDescriptor(model.file.get(), model.cache, use));
  model.headerUnread = false;
}

}  // namespace platform
