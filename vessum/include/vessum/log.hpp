#pragma once
// Log lines of the library, each with the module path of the logging code as its target.
// Lines go to the sinks of spdlog's default logger (the application's structured logger) with
// the target as the logger name, so a pattern with %n prints it.

#include <spdlog/common.h>

#include <string_view>

namespace vessum::log {

void write(spdlog::level::level_enum level, std::string_view target, std::string_view text);

}  // namespace vessum::log
