// Readers of JSON members, each named for its rule. A reader never throws: a member
// that breaks its rule gives nothing, and the caller decides what that means.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace base {

// object[key], or null when object is not an object or lacks key.
inline const Json* member(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A number or boolean (true = 1, false = 0) with its fraction dropped, clamped to the
// 64-bit range; nothing for anything else and for NaN.
inline std::optional<std::int64_t> truncatedInteger(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_unsigned()) {
    const std::uint64_t number = value->get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double number = std::trunc(value->get<double>());
    if (std::isnan(number)) return std::nullopt;
    if (number >= 9.2e18) return INT64_MAX;
    if (number <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

// truncatedInteger when it is at least 1.
inline std::optional<std::int64_t> positiveInteger(const Json* value) {
  const auto number = truncatedInteger(value);
  return number && *number >= 1 ? number : std::nullopt;
}
inline std::optional<std::int64_t> positiveInteger(const Json& object, const std::string& key) {
  return positiveInteger(member(object, key));
}

// A number (never a boolean) whose value is exactly an integer that fits in 64 bits:
// 3 and 3.0 count, 2.5 and "3" do not. Zero and negative values count.
inline std::optional<std::int64_t> exactInteger(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // 2^63 itself does not fit; every double below it that is whole does.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}
inline std::optional<std::int64_t> exactInteger(const Json& object, const std::string& key) {
  return exactInteger(member(object, key));
}

// A number (never a boolean) whose value is exactly a non-negative integer: any unsigned
// 64-bit value, or a whole double up to 2^53, below which every such double is exact.
inline std::optional<std::uint64_t> exactUnsigned(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const std::int64_t number = value->get<std::int64_t>();
    return number >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(number)) : std::nullopt;
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (std::isfinite(number) && number >= 0 && number == std::trunc(number) && number <= 9007199254740992.0)
      return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

}  // namespace base
