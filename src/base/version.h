// The helper's build tag, reported by the commands that name the helper.
#pragma once

inline constexpr const char* helperVersion = "7d3d1af5ff18ff0a";
