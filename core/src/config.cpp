/*
 * Loads, checks and saves the program's TOML configuration. from_toml parses the text with
 * config_toml and reads each top-level key through a FieldReader chain, requiring only broker;
 * to_toml writes the config back through a TomlWriter in a fixed order. load reads the file under
 * the home directory's .config/tessiv and turns each failure into a config error naming the path.
 * save creates the parent directory before replacing the file through the given FileOps.
 */
#include "tessiv_core/config.hpp"

#include <cstdlib>
#include <system_error>

#include "tessiv_core/config_toml.hpp"
#include <platform/text/utf8.hpp>

namespace tessiv_core {
namespace fs = std::filesystem;

// Any value other than Ibkr, including DxTrade, is named "dxtrade"; parse_broker_type maps these
// two names back.
std::string_view broker_type_name(BrokerType type) { return type == BrokerType::Ibkr ? "ibkr" : "dxtrade"; }

std::optional<BrokerType> parse_broker_type(std::string_view text) {
  if (text == "dxtrade") return BrokerType::DxTrade;
  if (text == "ibkr") return BrokerType::Ibkr;
  return std::nullopt;
}

// Bindings used when the hotkeys key is absent: two limit buys of 1 and 2, two limit sells of 1
// and 2 with a 0.05 price offset, and two close actions with no quantity or offset.
std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

Result<fs::path> default_config_path() {
  const char* home = std::getenv("HOME");
  // A missing HOME, or one that is not valid UTF-8, fails rather than building a path from it.
  if (!home || !platform::text::is_valid_utf8(home)) return fail(Error::config("Cannot determine home directory"));
  return fs::path(home) / ".config" / "tessiv" / "config.toml";
}

tl::expected<Config, std::string> Config::from_toml(std::string_view text) {
  auto doc = config_toml::parse(text);
  if (!doc) return tl::unexpected(doc.error());
  using namespace config_toml;
  Config c;
  FieldReader r(*doc, "");
  r.get("broker", c.broker, read_broker)
      .get("account", c.account, read_account)
      .get("tui", c.tui, read_tui)
      .get("hotkeys", c.hotkeys, read_hotkeys)
      .get("theme", c.theme, read_text)
      .require("broker");
  if (!r.ok()) return tl::unexpected(r.error());
  return c;
}

tl::expected<std::string, std::string> Config::to_toml() const {
  using namespace config_toml;
  TomlWriter w;
  // The empty hotkeys key and theme come before every table header, because in TOML a key written
  // after a [table] header belongs to that table.
  write_empty_hotkeys_root_key(w, hotkeys);
  if (theme) w.text("theme", *theme);
  write_broker(w, broker);
  write_account(w, account);
  w.table("tui");
  w.unsigned_integer("refresh_ms", tui.refresh_ms);
  if (tui.debug_log) w.text("debug_log", *tui.debug_log);
  write_hotkey_entries(w, hotkeys);
  return w.finish();
}

Result<Config> Config::load() {
  auto path = default_config_path();
  if (!path) return fail(path.error());
  const std::string p = path->string();
  auto text = read_text_file(*path);
  if (!text) {
    // Only a failure at the metadata step is taken as a missing file; a failure at any later step
    // reports its own message.
    if (text.error().step == ReadFailure::Step::Metadata) {
      return fail(Error::config("Config file not found: " + p + ". Copy config.example.toml to " + p));
    }
    return fail(Error::config("Failed to read " + p + ": " + text.error().message));
  }
  auto config = from_toml(*text);
  if (!config) return fail(Error::config("Failed to parse " + p + ": " + config.error()));
  return std::move(*config);
}

Result<void> Config::save(const std::optional<std::string>& path, const FileOps& ops) const {
  fs::path target;
  if (path && !path->empty()) {
    target = *path;
  } else {
    auto def = default_config_path();
    if (!def) return fail(def.error());
    target = *def;
  }
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error::config("Failed to create config directory " + parent.string() + ": " + ec.message()));
  }
  auto text = to_toml();
  if (!text) return fail(Error::config("Failed to serialize config: " + text.error()));
  auto written = replace_file(target, *text, ops);
  if (!written) return fail(Error::config("Failed to write " + target.string() + ": " + written.error()));
  return {};
}

}  // namespace tessiv_core
