// The command dispatcher: recognises the page's commands and runs each call as a task of its own
// on the application's runtime. It never blocks the thread that delivers the calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/runtime/runtime.hpp>

#include "tessiv2/command.hpp"
#include "tessiv2/command_context.hpp"

namespace tessiv2 {

// The registered command names, in registration order.
const std::vector<std::string_view>& command_names_in_order();
bool is_command(std::string_view name);

// "Command {} not found", the answer to a name that is not one of ours.
std::string command_not_found_text(std::string_view name);

class Dispatcher {
 public:
  // `runtime` gives the multi-threaded runtime; it is asked on the first spawn.
  explicit Dispatcher(std::function<platform::runtime::Runtime&()> runtime) : runtime_(std::move(runtime)) {}

  // True when `inv` names one of our commands: the call then belongs to that command, which runs
  // as its own task with `ctx` (get_version is answered at once). False otherwise: `inv` is left
  // untouched and unanswered.
  bool dispatch(Invocation& inv, CommandContext ctx) const;

 private:
  std::function<platform::runtime::Runtime&()> runtime_;
};

}  // namespace tessiv2
