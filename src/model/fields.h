// Reading of the model commands' optional whole-number request fields.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>

#include "frame/json.h"

// object[key] when it is a JSON number with an exact integer value that fits in 64
// bits (3 and 3.0 count, 2.5 and "3" do not); nothing otherwise. Zero and negative
// values count: the model layer answers them.
inline std::optional<std::int64_t> exactInteger(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  const Json& value = *found;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 itself does not fit; every double below it that is whole does.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}
