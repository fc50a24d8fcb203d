// Runners of the settings commands: argument reading, then the body.
#include "config_cmds/payloads.hpp"
#include "lib/runners.hpp"

namespace tessiv2::runners {

using args::Req;

namespace {

// Reads one required field of the argument object. The command name goes along so that a failure
// can say which command was called.
template <class T>
args::Read<T> arg(std::string_view command, const Json& a, std::string_view key) {
  return args::read_arg(command, a, Req<T>{key});
}

}  // namespace

// Commands without arguments ignore the object and hand back the body's Task as it is, with no
// coroutine of their own.
Task get_hotkeys(CommandContext ctx, const Json&) { return config_cmds::get_hotkeys(std::move(ctx)); }
Task get_config(CommandContext ctx, const Json&) { return config_cmds::get_config(std::move(ctx)); }
Task get_l2_settings(CommandContext ctx, const Json&) { return config_cmds::get_l2_settings(std::move(ctx)); }
Task get_ui_settings(CommandContext ctx, const Json&) { return config_cmds::get_ui_settings(std::move(ctx)); }
Task get_order_settings(CommandContext ctx, const Json&) { return config_cmds::get_order_settings(std::move(ctx)); }
Task close_window(CommandContext ctx, const Json&) { return config_cmds::close_window(std::move(ctx)); }

// A payload that does not decode is answered as a command error and the body never runs, so
// nothing is stored.
Task save_config(CommandContext ctx, const Json& a) {
  auto config = arg<config_cmds::ConfigPayload>("save_config", a, "config");
  if (!config) co_return command_error(std::move(config.error()));
  auto task = config_cmds::save_config(std::move(ctx), std::move(*config));
  co_return co_await std::move(task);
}

Task save_l2_settings(CommandContext ctx, const Json& a) {
  // All seven fields are read together under the page's camelCase names, and apiKey arrives as a
  // Secret.
  auto read = args::read_args("save_l2_settings", a, Req<std::string>{"remote"}, Req<args::Secret>{"apiKey"},
                              Req<std::string>{"protocol"}, Req<std::string>{"quicUrl"},
                              Req<std::string>{"tunnelQuicUrl"}, Req<std::string>{"tunnelIbkrHost"},
                              Req<bool>{"brokerTunnel"});
  if (!read) co_return command_error(std::move(read.error()));
  // The names bind to the read result by reference, so each value can be moved out instead of
  // copied.
  auto& [remote, api_key, protocol, quic_url, tunnel_quic_url, tunnel_ibkr_host, broker_tunnel] = *read;
  // This is positional initialisation: the order must follow the fields of L2SettingsArgs. Only
  // the Secret's text is passed on.
  config_cmds::L2SettingsArgs settings{std::move(remote),          std::move(api_key.text),     std::move(protocol),
                                       std::move(quic_url),        std::move(tunnel_quic_url),  std::move(tunnel_ibkr_host),
                                       broker_tunnel};
  // The body's task is made first and awaited after: temporaries inside a co_await expression
  // are mishandled by GCC 12.
  auto task = config_cmds::save_l2_settings(std::move(ctx), std::move(settings));
  co_return co_await std::move(task);
}

// The theme text is passed on unchecked; save_theme decides what an empty or "default" value
// means.
Task save_theme(CommandContext ctx, const Json& a) {
  auto theme = arg<std::string>("save_theme", a, "theme");
  if (!theme) co_return command_error(std::move(theme.error()));
  auto task = config_cmds::save_theme(std::move(ctx), std::move(*theme));
  co_return co_await std::move(task);
}

Task save_order_settings(CommandContext ctx, const Json& a) {
  auto settings = arg<config::OrderConfig>("save_order_settings", a, "settings");
  if (!settings) co_return command_error(std::move(settings.error()));
  auto task = config_cmds::save_order_settings(std::move(ctx), std::move(*settings));
  co_return co_await std::move(task);
}

Task save_hotkeys(CommandContext ctx, const Json& a) {
  // The whole list is handed on, and save_hotkeys replaces the stored bindings with it rather than
  // merging.
  auto hotkeys = arg<std::vector<tessiv_core::HotkeyBinding>>("save_hotkeys", a, "hotkeys");
  if (!hotkeys) co_return command_error(std::move(hotkeys.error()));
  auto task = config_cmds::save_hotkeys(std::move(ctx), std::move(*hotkeys));
  co_return co_await std::move(task);
}

}  // namespace tessiv2::runners
