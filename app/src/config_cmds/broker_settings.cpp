// get_config / save_config: the broker and account settings and the broker login.
#include <tessiv_core/credentials.hpp>

#include "config_cmds/payloads.hpp"
#include "config_cmds/store.hpp"
#include "tessiv2/combined_state.hpp"
#include "tessiv2/config_cmds.hpp"

namespace tessiv2::config_cmds {

Task get_config(CommandContext ctx) {
  auto config = co_await ctx.state->config.lock();
  // The stored user name; anything unreadable counts as none. The password is never read here.
  std::string username;
  if (auto entry = tessiv_core::get_entry(store_of(ctx), "username")) {
    if (auto text = entry->get()) username = std::move(*text);
  }
  const auto& broker = config->broker;
  Json j = Json::object();
  j["broker_type"] = std::string(tessiv_core::broker_type_name(broker.broker_type));
  j["base_url"] = broker.base_url;
  j["username"] = std::move(username);
  j["password"] = "";
  j["gateway_address"] = broker.gateway_address.value_or("");
  j["client_id"] = broker.client_id ? Json(*broker.client_id) : Json();
  j["account_id"] = config->account.id.value_or("");
  j["allow_live"] = config->account.allow_live;
  j["theme"] = optional_text(config->theme);
  co_return j;
}

Task save_config(CommandContext ctx, ConfigPayload p) {
  // The login first, outside any lock: the user name (also an empty one, which the store
  // refuses), then the password only when one was typed.
  if (!p.username.empty() || !p.password.empty()) {
    auto stored = tessiv_core::update_credentials(store_of(ctx), p.username, p.password);
    if (!stored) co_return command_error("Failed to save credentials: " + stored.error().to_string());
  }
  {
    auto config = co_await ctx.state->config.lock();
    config::Tessiv2Config next = *config;
    next.broker.broker_type =
        p.broker_type == "ibkr" ? tessiv_core::BrokerType::Ibkr : tessiv_core::BrokerType::DxTrade;
    next.broker.base_url = p.base_url;
    next.broker.gateway_address =
        p.gateway_address.empty() ? std::nullopt : std::optional<std::string>(p.gateway_address);
    next.broker.client_id = p.client_id;
    next.broker.username.reset();
    next.broker.password.reset();
    next.account.id = p.account_id.empty() ? std::nullopt : std::optional<std::string>(p.account_id);
    next.account.allow_live = p.allow_live;
    next.theme = p.theme;
    // A failed save keeps the settings in force before the call.
    if (auto saved = next.save(); !saved) co_return command_error("Failed to save config: " + saved.error());
    *config = std::move(next);
  }
  (void)emit_hotkeys_updated(*ctx.app);
  co_return Json();
}

}  // namespace tessiv2::config_cmds
