// Batch probing: the header check of each item, on several threads.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "commands/image/protocol/validation.h"

namespace commands {

struct ProbeHeader {
  std::int64_t pixels;
  std::int64_t frames;
};
struct ProbeRefusal {
  std::string code;
  std::string message;
};
using ProbeVerdict = std::variant<ProbeHeader, ProbeRefusal>;

// Never throws: every failure becomes a refusal with its reply code.
ProbeVerdict probeImage(const ProbeItem& item, std::int64_t maxPixels);

// One verdict per item, in item order, probed on at most 8 threads.
std::vector<ProbeVerdict> probeImages(const std::vector<ProbeItem>& items, std::int64_t maxPixels);

// The reply object of one item.
Json probeItemJson(const ProbeItem& item, const ProbeVerdict& verdict);

}  // namespace commands
