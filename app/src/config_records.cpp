// Defaults of the application configuration and its TOML form.
#include "tessiv2/config.hpp"

#include "tessiv_core/config_toml.hpp"

namespace tessiv2::config {

namespace {

using namespace tessiv_core::config_toml;

// The relay server used until the user sets one. A reserved name that never resolves: a relay
// API key is never sent anywhere the user did not choose.
constexpr std::string_view kDefaultRelayHost = "relay.invalid";

// Fails with "expected a table" when "l2" holds a plain value, for example `l2 = 5`. Otherwise it
// reads each key into its field of a fresh L2Config with the named converter, and checks the
// reader only once, after the whole chain.
Read<L2Config> read_l2(const toml::node& v) {
  const toml::table* t = v.as_table();
  if (!t) return tl::unexpected(std::string("expected a table"));
  L2Config c;
  FieldReader r(*t, "l2");
  r.get("depth", c.depth, read_u64)
      .get("protocol", c.protocol, read_text)
      .get("remote", c.remote, read_text)
      .get("quic_url", c.quic_url, read_text)
      .get("luld_enabled", c.luld_enabled, read_bool)
      .get("tunnel_quic_url", c.tunnel_quic_url, read_text)
      .get("tunnel_ibkr_host", c.tunnel_ibkr_host, read_text)
      .get("broker_tunnel", c.broker_tunnel, read_bool);
  if (!r.ok()) return tl::unexpected(r.error());
  return c;
}

// Follows the same pattern as read_l2 for the "ui" table: it needs a table, fills a fresh
// UiConfig, and checks the reader once at the end.
Read<UiConfig> read_ui(const toml::node& v) {
  const toml::table* t = v.as_table();
  if (!t) return tl::unexpected(std::string("expected a table"));
  UiConfig c;
  FieldReader r(*t, "ui");
  r.get("theme", c.theme, read_text).get("splash_timeout_secs", c.splash_timeout_secs, read_u64);
  if (!r.ok()) return tl::unexpected(r.error());
  return c;
}

// Follows the same pattern for "orders". Quantity and price offset go through read_f64, the order
// type and time in force through read_text.
Read<OrderConfig> read_orders(const toml::node& v) {
  const toml::table* t = v.as_table();
  if (!t) return tl::unexpected(std::string("expected a table"));
  OrderConfig c;
  FieldReader r(*t, "orders");
  r.get("default_order_type", c.default_order_type, read_text)
      .get("default_quantity", c.default_quantity, read_f64)
      .get("default_tif", c.default_tif, read_text)
      .get("default_price_offset", c.default_price_offset, read_f64);
  if (!r.ok()) return tl::unexpected(r.error());
  return c;
}

}  // namespace

std::string default_protocol() { return "quic"; }
std::string default_remote() { return "wss://" + std::string(kDefaultRelayHost) + "/api/ws/l2"; }
std::string default_quic_url() { return "quic://" + std::string(kDefaultRelayHost) + ":4433"; }
std::string default_order_type() { return "limit"; }
std::string default_tif() { return "DAY"; }

// A parse error is returned unchanged. Of the keys read here, only "broker" is required; the
// reader's error is returned if it or any present section fails.
tl::expected<Tessiv2Config, std::string> Tessiv2Config::from_toml(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return tl::unexpected(doc.error());
  Tessiv2Config c;
  // The empty name marks the document's root table as the reader's context.
  FieldReader r(*doc, "");
  r.get("broker", c.broker, read_broker)
      .get("account", c.account, read_account)
      .get("hotkeys", c.hotkeys, read_hotkeys)
      .get("theme", c.theme, read_text)
      .get("l2", c.l2, read_l2)
      .get("ui", c.ui, read_ui)
      .get("orders", c.orders, read_orders)
      .require("broker");
  if (!r.ok()) return tl::unexpected(r.error());
  return c;
}

// Writes root keys first, because in TOML every key after a [table] header belongs to that table.
tl::expected<std::string, std::string> Tessiv2Config::to_toml() const {
  tessiv_core::TomlWriter w;
  write_empty_hotkeys_root_key(w, hotkeys);
  if (theme) w.text("theme", *theme);
  write_broker(w, broker);
  write_account(w, account);
  write_hotkey_entries(w, hotkeys);

  // From here on, each key lands in [l2] until the next table header.
  w.table("l2");
  w.unsigned_integer("depth", l2.depth);
  w.text("protocol", l2.protocol);
  w.text("remote", l2.remote);
  w.text("quic_url", l2.quic_url);
  w.boolean("luld_enabled", l2.luld_enabled);
  w.text("tunnel_quic_url", l2.tunnel_quic_url);
  w.text("tunnel_ibkr_host", l2.tunnel_ibkr_host);
  w.boolean("broker_tunnel", l2.broker_tunnel);

  w.table("ui");
  // An unset UI theme is left out of the output.
  if (ui.theme) w.text("theme", *ui.theme);
  w.unsigned_integer("splash_timeout_secs", ui.splash_timeout_secs);

  w.table("orders");
  w.text("default_order_type", orders.default_order_type);
  w.floating("default_quantity", orders.default_quantity);
  w.text("default_tif", orders.default_tif);
  w.floating("default_price_offset", orders.default_price_offset);
  return w.finish();
}

}  // namespace tessiv2::config
