// The answer of a command whose service is not part of this build yet.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "tessiv2/command.hpp"

namespace tessiv2 {

inline CommandResult not_available(std::string_view command) {
  return command_error(fmt::format("{} is not available yet in this version of tessiv2", command));
}

}  // namespace tessiv2
