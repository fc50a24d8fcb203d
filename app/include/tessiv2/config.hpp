// The application configuration: its records and defaults, the file
// $XDG_CONFIG_HOME/tessiv2/config.toml (or ~/.config/tessiv2/config.toml) and its load at start-up
// with the one-time move from the older file, and the relay API key in the credential store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tessiv_core/config.hpp"
#include "tessiv_core/credential_store.hpp"
#include "tessiv_core/file_io.hpp"

namespace tessiv2::config {

using tessiv_core::AccountConfig;
using tessiv_core::BrokerConfig;
using tessiv_core::BrokerType;
using tessiv_core::HotkeyBinding;

// Defaults of the relay and order-ticket settings; each call returns a new text.
std::string default_protocol();    // "quic"
std::string default_remote();      // the default relay's WebSocket URL
std::string default_quic_url();    // the default relay's QUIC URL
std::string default_order_type();  // "limit"
std::string default_tif();         // "DAY"

// How the market-data side reaches its data. No field is validated: any text is kept as given.
struct L2Config {
  std::uint64_t depth = 10;                          // depth levels asked of the feed
  std::string protocol = default_protocol();         // "quic-tunnel", "quic", anything else WebSocket
  std::string remote = default_remote();             // relay URL over WebSocket
  std::string quic_url = default_quic_url();         // relay URL over QUIC
  bool luld_enabled = false;                         // also subscribe limit-up/limit-down bands
  std::string tunnel_quic_url = default_quic_url();  // tunnel endpoint (feed and broker tunnel)
  std::string tunnel_ibkr_host;                      // TWS/Gateway host reached through the tunnel
  bool broker_tunnel = false;                        // carry the IBKR broker connection through the tunnel

  bool operator==(const L2Config&) const = default;
};

struct UiConfig {
  std::optional<std::string> theme;  // absent: the top-level theme stands in
  std::uint64_t splash_timeout_secs = 60;

  bool operator==(const UiConfig&) const = default;
};

// Defaults of the page's order ticket.
struct OrderConfig {
  std::string default_order_type = config::default_order_type();
  double default_quantity = 1.0;
  std::string default_tif = config::default_tif();
  double default_price_offset = 0.0;

  bool operator==(const OrderConfig&) const = default;
};

// The configuration directory: "tessiv2" under $XDG_CONFIG_HOME when that is an absolute path,
// else under the home directory's ".config". The home directory is $HOME when set and not empty,
// else the password database's entry of the real user. Absent when there is no home directory.
std::optional<std::filesystem::path> config_dir();
// config_dir() / "config.toml".
std::optional<std::filesystem::path> config_path();

struct Tessiv2Config {
  BrokerConfig broker;  // default: broker type "dxtrade", empty base URL
  AccountConfig account;
  std::vector<HotkeyBinding> hotkeys = tessiv_core::default_hotkeys();
  std::optional<std::string> theme;
  L2Config l2;
  UiConfig ui;
  OrderConfig orders;

  bool operator==(const Tessiv2Config&) const = default;

  // Never fails: the application file, else the older file (its broker login moved into the
  // credential store and the older file rewritten without it), else the built-in configuration
  // (a default-constructed record). A file that is there but cannot be used is named in one
  // warning with the reason.
  static Tessiv2Config load();
  static Tessiv2Config load(tessiv_core::CredentialStore& store);

  // Writes the whole record to config_path(), replacing the file atomically with mode 0600. A file
  // there that cannot be used is first copied beside it as "config.toml.unusable-<UTC time>"
  // (mode 0600, logged), so no hand-made settings are lost.
  // Error texts: "Could not determine config directory", "Failed to create config dir: {}",
  // "Failed to serialize config: {}", "Failed to keep the unusable config file: {}",
  // "Failed to write config: {}".
  tl::expected<void, std::string> save(const tessiv_core::FileOps& ops = tessiv_core::FileOps::system()) const;

  // The document form (the error is the reader's or writer's message).
  static tl::expected<Tessiv2Config, std::string> from_toml(std::string_view text);
  tl::expected<std::string, std::string> to_toml() const;
};

// The relay API key: service "tessiv2-l2", entry "api-key"; when that gives nothing, the same entry
// of service "orvane-vessum-gui". Absent when neither can be read; failures are not reported.
inline constexpr std::string_view kL2KeyService = "tessiv2-l2";
inline constexpr std::string_view kL2KeyFallbackService = "orvane-vessum-gui";
inline constexpr std::string_view kL2KeyEntry = "api-key";
std::optional<std::string> l2_keyring_get();
std::optional<std::string> l2_keyring_get(tessiv_core::CredentialStore& store);
// Stores the relay API key under "tessiv2-l2" / "api-key" (the fallback entry is never written).
tessiv_core::StoreResult<void> l2_keyring_set(std::string_view key);
tessiv_core::StoreResult<void> l2_keyring_set(tessiv_core::CredentialStore& store, std::string_view key);

}  // namespace tessiv2::config
