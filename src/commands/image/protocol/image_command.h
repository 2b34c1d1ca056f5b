// The four image commands; their words are in the helper's command table (frame/commands.h).
#pragma once

enum class ImageCommand { availability, convert, inspect, probe };
