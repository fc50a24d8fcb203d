#include "tessiv2/dispatcher.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "lib/runners.hpp"
#include "tessiv2/build_info.hpp"

namespace tessiv2 {

namespace {

struct Entry {
  std::string_view name;
  runners::Runner run;  // null for get_version, which is answered on the spot
};

// Registration order: names are compared in this order.
constexpr std::array<Entry, 32> kCommands{{
    {"connect_broker", runners::connect_broker},
    {"disconnect_broker", runners::disconnect_broker},
    {"switch_account", runners::switch_account},
    {"get_trading_state", runners::get_trading_state},
    {"place_order", runners::place_order},
    {"cancel_order", runners::cancel_order},
    {"close_position", runners::close_position},
    {"close_symbol_position", runners::close_symbol_position},
    {"search_symbol", runners::search_symbol},
    {"subscribe_quotes", runners::subscribe_quotes},
    {"refresh", runners::refresh},
    {"get_hotkeys", runners::get_hotkeys},
    {"get_short_locate_destinations", runners::get_short_locate_destinations},
    {"request_short_locate", runners::request_short_locate},
    {"accept_short_locate", runners::accept_short_locate},
    {"decline_short_locate", runners::decline_short_locate},
    {"connect_l1", runners::connect_l1},
    {"connect_l2", runners::connect_l2},
    {"disconnect_l2", runners::disconnect_l2},
    {"set_l2_depth", runners::set_l2_depth},
    {"get_config", runners::get_config},
    {"save_config", runners::save_config},
    {"get_l2_settings", runners::get_l2_settings},
    {"save_l2_settings", runners::save_l2_settings},
    {"get_version", nullptr},
    {"connect_symbol", runners::connect_symbol},
    {"close_window", runners::close_window},
    {"save_theme", runners::save_theme},
    {"get_ui_settings", runners::get_ui_settings},
    {"get_order_settings", runners::get_order_settings},
    {"save_order_settings", runners::save_order_settings},
    {"save_hotkeys", runners::save_hotkeys},
}};

constexpr std::array<std::string_view, 32> names_of(const std::array<Entry, 32>& entries) {
  std::array<std::string_view, 32> out{};
  for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].name;
  return out;
}

// One call's task: owns the invocation, answers it exactly once.
boost::asio::awaitable<void> run_command(runners::Runner run, Invocation inv, CommandContext ctx) {
  CommandResult result;
  if (!ctx.state) {
    result = command_error(fmt::format("command {} ran before the application state was ready", inv.command));
  } else {
    try {
      auto task = run(std::move(ctx), inv.args);
      result = co_await std::move(task);
    } catch (const std::exception& e) {
      result = command_error(fmt::format("command {} failed: {}", inv.command, e.what()));
    }
  }
  inv.respond(std::move(result));
}

}  // namespace

const std::array<std::string_view, 32> kCommandNames = names_of(kCommands);

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool Dispatcher::dispatch(Invocation& inv, CommandContext ctx) const {
  for (const auto& entry : kCommands) {
    if (entry.name != inv.command) continue;
    if (entry.run == nullptr) {
      inv.respond(Json(std::string(kBuildText)));
      return true;
    }
    ctx.window = inv.window;
    // The task's handle is dropped at once: nothing awaits, aborts or counts the task.
    (void)runtime_().spawn(run_command(entry.run, std::move(inv), std::move(ctx)));
    return true;
  }
  return false;
}

}  // namespace tessiv2
