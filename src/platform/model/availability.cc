#include "platform/model/availability.h"

#include <cpuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/model/gguf.h"
#include "platform/model/llama/model_module.h"
#include "platform/model/runtime_support.h"
#include "platform/module.h"

namespace platform {
namespace {

constexpr const char* modelRelativePath = "/korvane-content-helper/model.gguf";

bool cpuHas(unsigned leaf, unsigned subleaf, int registerIndex, unsigned bit) {
  unsigned registers[4] = {0, 0, 0, 0};
  if (!__get_cpuid_count(leaf, subleaf, &registers[0], &registers[1], &registers[2], &registers[3])) return false;
  return (registers[registerIndex] >> bit) & 1u;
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

bool cpuRunsModelRuntime() {
  constexpr int ebx = 1, ecx = 2;
  const bool sse42 = cpuHas(1, 0, ecx, 20), fma = cpuHas(1, 0, ecx, 12), osxsave = cpuHas(1, 0, ecx, 27),
             avx = cpuHas(1, 0, ecx, 28), f16c = cpuHas(1, 0, ecx, 29);
  const bool avx2 = cpuHas(7, 0, ebx, 5), bmi2 = cpuHas(7, 0, ebx, 8);
  if (!(sse42 && fma && osxsave && avx && f16c && avx2 && bmi2)) return false;
  // The AVX registers are usable only when the system saves them across switches.
  unsigned low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 0x6u) == 0x6u;
}

std::uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageBytes = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageBytes <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes);
}

ModelAvailability systemModelAvailability() {
  if (!findModule(KORVANE_MODEL_MODULE_FILE)) return ModelAvailability::runtimeMissing;
  if (!cpuRunsModelRuntime()) return ModelAvailability::cpuNotEligible;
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
