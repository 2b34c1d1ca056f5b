// The one JSON value type of the helper. std::map keeps object keys sorted,
// and integers, unsigned integers and doubles stay distinct kinds.
#pragma once
#include <nlohmann/json.hpp>

using Json = nlohmann::json;
