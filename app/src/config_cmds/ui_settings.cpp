// Interface theme, order-ticket defaults, hotkeys, and the window's close.
#include "config_cmds/payloads.hpp"
#include "tessiv2/combined_state.hpp"
#include "tessiv2/config_cmds.hpp"

namespace tessiv2::config_cmds {

// A theme set under ui wins over the top-level one. With neither set, the answer's theme is null.
Task get_ui_settings(CommandContext ctx) {
  auto config = co_await ctx.state->config.lock();
  Json j = Json::object();
  j["splash_timeout_secs"] = config->ui.splash_timeout_secs;
  j["theme"] = optional_text(config->ui.theme ? config->ui.theme : config->theme);
  co_return j;
}

Task save_theme(CommandContext ctx, std::string theme) {
  auto config = co_await ctx.state->config.lock();
  // An empty name and "default" both clear the stored theme, so the next read reports null rather
  // than the word.
  if (theme.empty() || theme == "default") {
    config->theme.reset();
  } else {
    config->theme = std::move(theme);
  }
  // The lock is still held while the file is written, so writes follow the order of the changes. A
  // failed write leaves the change in memory.
  if (auto saved = config->save(); !saved) co_return command_error("Failed to save config: " + saved.error());
  co_return Json();
}

Task get_order_settings(CommandContext ctx) {
  auto config = co_await ctx.state->config.lock();
  co_return order_settings_json(config->orders);
}

Task save_order_settings(CommandContext ctx, config::OrderConfig settings) {
  auto config = co_await ctx.state->config.lock();
  config->orders = std::move(settings);
  if (auto saved = config->save(); !saved) co_return command_error(saved.error());
  co_return Json();
}

Task get_hotkeys(CommandContext ctx) {
  auto config = co_await ctx.state->config.lock();
  co_return hotkeys_json(config->hotkeys);
}

Task save_hotkeys(CommandContext ctx, std::vector<tessiv_core::HotkeyBinding> hotkeys) {
  {
    // The lock lives only in this block, so it is released before the update event goes out. The
    // event's result is ignored.
    auto config = co_await ctx.state->config.lock();
    config->hotkeys = std::move(hotkeys);
    if (auto saved = config->save(); !saved) co_return command_error(saved.error());
  }
  (void)emit_hotkeys_updated(*ctx.app);
  co_return Json();
}

Task close_window(CommandContext ctx) {
  // Closes the window the command came from.
  if (auto closed = ctx.app->close_window(ctx.window); !closed) co_return command_error(closed.error());
  co_return Json();
}

}  // namespace tessiv2::config_cmds
