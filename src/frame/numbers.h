// Shared reading of optional positive whole numbers from JSON or decoder properties.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>

#include "frame/json.h"

// A number or boolean (true = 1, false = 0) whose integer part (fraction dropped) is
// at least 1. Anything else, null and missing values included, gives nothing.
inline std::optional<std::int64_t> positiveInteger(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? std::optional<std::int64_t>(1) : std::nullopt;
  if (value->is_number_unsigned()) {
    std::uint64_t number = value->get<std::uint64_t>();
    if (number < 1) return std::nullopt;
    return number > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) {
    std::int64_t number = value->get<std::int64_t>();
    return number >= 1 ? std::optional<std::int64_t>(number) : std::nullopt;
  }
  if (value->is_number_float()) {
    double number = std::trunc(value->get<double>());
    if (!(number >= 1)) return std::nullopt;  // also refuses NaN
    return number >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

// positiveInteger of object[key]; nothing when object is not an object or lacks key.
inline std::optional<std::int64_t> positiveInteger(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  return positiveInteger(found == object.end() ? nullptr : &*found);
}
