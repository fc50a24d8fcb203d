// get_l2_settings / save_l2_settings: how the market-data side reaches the relay server.
#include <tessiv_core/credential_store.hpp>

#include "config_cmds/store.hpp"
#include "tessiv2/combined_state.hpp"
#include "tessiv2/config_cmds.hpp"

namespace tessiv2::config_cmds {

Task get_l2_settings(CommandContext ctx) {
  config::L2Config l2;
  {
    auto config = co_await ctx.state->config.lock();
    l2 = config->l2;
  }
  Json j = Json::object();
  j["remote"] = l2.remote;
  j["api_key"] = "";  // write-only: whether a key is stored is not revealed
  j["protocol"] = l2.protocol;
  j["quic_url"] = l2.quic_url;
  j["tunnel_quic_url"] = l2.tunnel_quic_url;
  j["tunnel_ibkr_host"] = l2.tunnel_ibkr_host;
  j["broker_tunnel"] = l2.broker_tunnel;
  co_return j;
}

Task save_l2_settings(CommandContext ctx, L2SettingsArgs s) {
  // The relay key first, outside any lock; an empty one leaves the stored key in force. A failed
  // store does not stop the save, but the answer says so: the user must not believe a key is
  // stored that is not. The key itself never appears in any text.
  std::optional<std::string> key_failure;
  if (!s.api_key.empty()) {
    auto stored = tessiv_core::open_entry(store_of(ctx), config::kL2KeyService, config::kL2KeyEntry)
                      .and_then([&](const tessiv_core::CredentialEntry& e) { return e.set(s.api_key); });
    if (!stored) key_failure = "Failed to save API key: " + stored.error();
  }
  {
    auto config = co_await ctx.state->config.lock();
    auto& l2 = config->l2;
    l2.remote = std::move(s.remote);
    l2.protocol = std::move(s.protocol);
    l2.quic_url = std::move(s.quic_url);
    l2.tunnel_quic_url = std::move(s.tunnel_quic_url);
    l2.tunnel_ibkr_host = std::move(s.tunnel_ibkr_host);
    l2.broker_tunnel = s.broker_tunnel;
    // A failed save keeps the new values in memory; the file keeps the old ones.
    if (auto saved = config->save(); !saved) {
      co_return command_error(key_failure ? saved.error() + "; " + *key_failure : saved.error());
    }
  }

  // The saved settings take effect at once on a connected feed, also when only the key could not
  // be stored (the feed then runs with the key stored before); the key failure is answered after.
  std::optional<std::string> reconnect_failure;
  auto symbol = co_await copy_of(ctx.state->l2_symbol);
  const bool connected = co_await copy_of(ctx.state->l2_connected);
  if (symbol && connected) {
    auto reconnect = ctx.market->connect_l2_for_symbol(ctx, std::move(*symbol));
    auto reconnected = co_await std::move(reconnect);
    if (!reconnected) reconnect_failure = std::move(reconnected.error());
  }
  if (key_failure) co_return command_error(*key_failure);
  if (reconnect_failure) co_return command_error(std::move(*reconnect_failure));
  co_return Json();
}

}  // namespace tessiv2::config_cmds
