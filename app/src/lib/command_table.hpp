// The page's commands, one row each: the name, how the arguments are read, and the body.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "tessiv2/command_context.hpp"

namespace tessiv2::commands {

// Reads the command's arguments from the page's argument object and runs the body; a failed read
// answers the argument error and the body does not run.
using Runner = std::function<Task(CommandContext ctx, const Json& args)>;

struct Command {
  std::string_view name;
  Runner run;  // empty for get_version, which is answered on the spot
};

// Every command, in registration order (names are compared in this order).
const std::vector<Command>& table();

}  // namespace tessiv2::commands
