// The four image commands; their words are in the helper's command table (frame/commands.h).
#pragma once

namespace commands {

enum class ImageCommand { availability, convert, inspect, probe };

}  // namespace commands
