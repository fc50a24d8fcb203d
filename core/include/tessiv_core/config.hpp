// Broker-side configuration records, the hotkey defaults, and the older single-record
// configuration file (~/.config/tessiv/config.toml) that came before the application file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessiv_core/error.hpp"
#include "tessiv_core/file_io.hpp"

namespace tessiv_core {

enum class BrokerType { DxTrade, Ibkr };

// "dxtrade" / "ibkr", the form in files and on the page.
std::string_view broker_type_name(BrokerType type);
// Exactly "dxtrade" or "ibkr" (case-sensitive); anything else is no broker type.
std::optional<BrokerType> parse_broker_type(std::string_view text);

struct BrokerConfig {
  BrokerType broker_type = BrokerType::DxTrade;
  std::string base_url;                        // DXtrade web platform
  std::optional<std::string> gateway_address;  // TWS / IB Gateway; the adapter defaults it
  std::optional<std::int32_t> client_id;       // TWS API client id; the adapter defaults it
  // Read from a file so start-up can move them into the credential store; never written.
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;  // account to select after login; absent: the broker's current one
  bool allow_live = false;        // false makes the login refuse a live (non-paper) account

  bool operator==(const AccountConfig&) const = default;
};

// Kept only so the older file is written back with it; nothing uses its values.
struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;

  bool operator==(const TuiConfig&) const = default;
};

// One keyboard shortcut of the page. Key and action are the page's business and stored unchanged.
struct HotkeyBinding {
  std::string key;     // e.g. "Shift+!", "Alt+1"
  std::string action;  // e.g. "limit_buy"
  std::optional<double> quantity;
  std::optional<double> price_offset;

  bool operator==(const HotkeyBinding&) const = default;
};

// The six bindings used whenever a configuration has no `hotkeys` key.
std::vector<HotkeyBinding> default_hotkeys();

// The older configuration file: $HOME/.config/tessiv/config.toml. Error::Config
// "Cannot determine home directory" when HOME is unset or not UTF-8; an empty HOME gives the
// relative path. Nothing on disk is looked at.
Result<std::filesystem::path> default_config_path();

// The content of the older file; also the form in which broker settings reach the adapters.
struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();
  std::optional<std::string> theme;

  bool operator==(const Config&) const = default;

  // Reads the older file at default_config_path(). Credentials are kept when the file holds them.
  static Result<Config> load();
  // Writes the record to `path` (default_config_path() when absent or empty), replacing the file
  // whole and atomically; the user name and password are never written.
  Result<void> save(const std::optional<std::string>& path = std::nullopt,
                    const FileOps& ops = FileOps::system()) const;

  // The TOML text and its reader (the error is the reader's message).
  static tl::expected<Config, std::string> from_toml(std::string_view text);
  tl::expected<std::string, std::string> to_toml() const;
};

}  // namespace tessiv_core
