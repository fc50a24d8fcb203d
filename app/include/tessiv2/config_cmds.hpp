// The settings commands of the page: broker, level-2, interface, order and hotkey settings, and
// the window's close. Each changes the configuration in the shared state and writes the whole
// file while it holds the configuration lock. Secrets (broker password, relay API key) only go
// into the credential store: they are never answered, logged or put into an error text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessiv2/command_context.hpp"
#include "tessiv2/config.hpp"

namespace tessiv2::config_cmds {

// The `config` argument of save_config (and the answer of get_config).
struct ConfigPayload {
  std::string broker_type = "dxtrade";
  std::string base_url;
  std::string username;
  std::string password;
  std::string gateway_address;
  std::optional<std::int32_t> client_id;
  std::string account_id;
  bool allow_live = false;
  std::optional<std::string> theme;
};

struct L2SettingsArgs {
  std::string remote;
  std::string api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  bool broker_tunnel = false;
};

Task get_config(CommandContext ctx);
Task save_config(CommandContext ctx, ConfigPayload config);
Task get_l2_settings(CommandContext ctx);
Task save_l2_settings(CommandContext ctx, L2SettingsArgs settings);
Task get_ui_settings(CommandContext ctx);
Task save_theme(CommandContext ctx, std::string theme);
Task get_order_settings(CommandContext ctx);
Task save_order_settings(CommandContext ctx, config::OrderConfig settings);
Task get_hotkeys(CommandContext ctx);
Task save_hotkeys(CommandContext ctx, std::vector<tessiv_core::HotkeyBinding> hotkeys);
Task close_window(CommandContext ctx);

}  // namespace tessiv2::config_cmds
