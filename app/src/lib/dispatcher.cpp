/*
 * Routes a page invocation to its row in the command table. get_version is answered on the spot
 * with the build text; every other command becomes a coroutine on the shared runtime that runs the
 * row's runner and answers once. Lookups scan the table in registration order and stop at the
 * first matching name. A missing application state or an exception from the runner is turned into
 * a command error inside the task rather than escaping it.
 */
#include "tessiv2/dispatcher.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "lib/command_table.hpp"
#include "tessiv2/build_info.hpp"

namespace tessiv2 {

namespace {

// One call's task: owns the invocation, answers it exactly once.
boost::asio::awaitable<void> run_command(const commands::Runner* run, Invocation inv, CommandContext ctx) {
  // Without application state the body is never run and the call is answered with an error.
  CommandResult result;
  if (!ctx.state) {
    result = command_error(fmt::format("command {} ran before the application state was ready", inv.command));
  } else {
    try {
      // A throw while creating the task and a throw during its await both land in the same catch.
      auto task = (*run)(std::move(ctx), inv.args);
      result = co_await std::move(task);
    } catch (const std::exception& e) {
      result = command_error(fmt::format("command {} failed: {}", inv.command, e.what()));
    }
  }
  // Every path reaches this single respond call, so the caller's reply is settled exactly once.
  inv.respond(std::move(result));
}

}  // namespace

const std::vector<std::string_view>& command_names_in_order() {
  // Copied from the table once; the views point at the rows' names, which live as long as the
  // static table.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& c : commands::table()) out.push_back(c.name);
    return out;
  }();
  return names;
}

bool is_command(std::string_view name) {
  for (const auto& c : commands::table()) {
    if (c.name == name) return true;
  }
  return false;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// inv is moved into the task only when a row matches; on false it is left untouched for the
// caller.
bool Dispatcher::dispatch(Invocation& inv, CommandContext ctx) const {
  for (const auto& entry : commands::table()) {
    if (entry.name != inv.command) continue;
    if (!entry.run) {
      inv.respond(Json(std::string(kBuildText)));
      return true;
    }
    // The window of the call is copied into the context here, so the runner sees which window sent
    // it.
    ctx.window = inv.window;
    // The task's handle is dropped at once: nothing awaits, aborts or counts the task.
    (void)runtime_().spawn(run_command(&entry.run, std::move(inv), std::move(ctx)));
    return true;
  }
  return false;
}

}  // namespace tessiv2
