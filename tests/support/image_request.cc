#include "image_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>

namespace image_request {

nlohmann::json identity(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return nlohmann::json{{"device", static_cast<std::uint64_t>(status.st_dev)},
                        {"inode", static_cast<std::uint64_t>(status.st_ino)}};
}

nlohmann::json roomyLimits() {
  return nlohmann::json{
      {"max_input_bytes", 64 << 20}, {"max_output_bytes", 64 << 20}, {"max_pixels", 100000000}, {"max_memory_mb", 4096}};
}

}  // namespace image_request
