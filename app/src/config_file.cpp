// Where the application file lives, its load at start-up and its save.
//
// A file that is there but cannot be used (unreadable, not TOML, a wrong value) is never lost: the
// load says why it was passed over, and the save that would replace it first keeps it beside it.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "tessiv2/config.hpp"
#include "tessiv_core/credentials.hpp"

namespace tessiv2::config {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 512);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

// Why an existing file could not be used; nothing when there is no file at all.
using Unusable = std::optional<std::string>;

bool is_missing(const fs::path& path) {
  std::error_code ec;
  return !fs::exists(path, ec) && !ec;
}

// The text of a file that is there, or why it could not be read.
tl::expected<std::string, Unusable> read_existing(const fs::path& path) {
  auto text = tessiv_core::read_text_file(path);
  if (text) return std::move(*text);
  if (is_missing(path)) return tl::unexpected(Unusable{});
  return tl::unexpected(Unusable{text.error().message});
}

// Whether a text reads as an application file, or as an older file; else why not.
tl::expected<void, std::string> check_application_text(const std::string& text) {
  auto c = Tessiv2Config::from_toml(text);
  if (!c) return tl::unexpected(std::move(c.error()));
  return {};
}

tl::expected<void, std::string> check_older_text(const std::string& text) {
  auto c = tessiv_core::Config::from_toml(text);
  if (!c) return tl::unexpected(std::move(c.error()));
  return {};
}

tl::expected<Tessiv2Config, Unusable> read_application_file(const fs::path& path) {
  auto text = read_existing(path);
  if (!text) return tl::unexpected(text.error());
  auto config = Tessiv2Config::from_toml(*text);
  if (!config) return tl::unexpected(Unusable{config.error()});
  return std::move(*config);
}

// The application file, when it can be used; a file passed over is reported once.
std::optional<Tessiv2Config> load_application_file() {
  auto path = config_path();
  if (!path) return std::nullopt;
  auto config = read_application_file(*path);
  if (config) return std::move(*config);
  if (config.error()) {
    spdlog::warn("Configuration file {} not used: {}. It is kept beside it before a save replaces it", path->string(),
                 *config.error());
  }
  return std::nullopt;
}

// "<file>.unusable-<UTC time>", a name not taken yet.
fs::path kept_name(const fs::path& file) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.string() + ".unusable-" + stamp;
  fs::path name = base;
  for (int n = 2; !is_missing(name); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Copies `file` byte for byte to a new file beside it (mode 0600): a link at `file` stays a link.
tl::expected<fs::path, std::string> keep_beside(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in || in.bad()) return tl::unexpected(std::string("cannot read ") + file.string());
  const fs::path kept = kept_name(file);
  auto written = tessiv_core::replace_file(kept, bytes.str());
  if (!written) return tl::unexpected(written.error());
  return kept;
}

// Before `file` is replaced: a file there that `check` refuses is kept beside it first.
tl::expected<void, std::string> keep_if_unusable(const fs::path& file,
                                                 tl::expected<void, std::string> (*check)(const std::string&)) {
  auto text = read_existing(file);
  Unusable why;
  if (!text) {
    why = text.error();
  } else if (auto checked = check(*text); !checked) {
    why = std::move(checked.error());
  }
  if (!why) return {};
  auto kept = keep_beside(file);
  if (!kept) return tl::unexpected(kept.error());
  spdlog::warn("Configuration file {} could not be used ({}): kept as {} before it is replaced", file.string(), *why,
               kept->string());
  return {};
}

// The older file, its broker login moved into the credential store.
std::optional<Tessiv2Config> load_older_file(tessiv_core::CredentialStore& store) {
  auto path = tessiv_core::default_config_path();
  if (!path) return std::nullopt;
  auto text = read_existing(*path);
  if (!text) {
    if (text.error()) spdlog::warn("Older configuration file {} not used: {}", path->string(), *text.error());
    return std::nullopt;
  }
  auto older = tessiv_core::Config::from_toml(*text);
  if (!older) {
    spdlog::warn("Older configuration file {} not used: {}", path->string(), older.error());
    return std::nullopt;
  }

  std::optional<std::string> username = std::move(older->broker.username);
  std::optional<std::string> password = std::move(older->broker.password);
  older->broker.username.reset();
  older->broker.password.reset();
  if (username && password && !username->empty() && !password->empty()) {
    if (tessiv_core::save_credentials(store, *username, *password)) {
      // Rewritten without the login. A failed rewrite is tried again at the next start.
      auto kept = keep_if_unusable(*path, check_older_text);
      auto rewritten = kept ? older->save(path->string()) : tessiv_core::Result<void>{};
      if (!kept || !rewritten) {
        spdlog::warn("Older configuration file {} still holds the broker login (now also in the credential store): {}",
                     path->string(), kept ? rewritten.error().to_string() : kept.error());
      }
    }
  }

  Tessiv2Config c;
  c.broker = std::move(older->broker);
  c.account = std::move(older->account);
  c.hotkeys = std::move(older->hotkeys);
  c.theme = std::move(older->theme);
  return c;
}

}  // namespace

std::optional<fs::path> config_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base = (xdg && xdg[0] == '/') ? fs::path(xdg) : *home / ".config";
  return base / "tessiv2";
}

std::optional<fs::path> config_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "config.toml";
}

Tessiv2Config Tessiv2Config::load(tessiv_core::CredentialStore& store) {
  if (auto c = load_application_file()) return std::move(*c);
  if (auto c = load_older_file(store)) return std::move(*c);
  return Tessiv2Config{};
}

Tessiv2Config Tessiv2Config::load() { return load(tessiv_core::default_credential_store()); }

tl::expected<void, std::string> Tessiv2Config::save(const tessiv_core::FileOps& ops) const {
  // Saves are kept in order even when callers overlap; each one replaces the whole file.
  static std::mutex save_lock;
  std::lock_guard lock(save_lock);
  auto path = config_path();
  if (!path) return tl::unexpected(std::string("Could not determine config directory"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return tl::unexpected("Failed to create config dir: " + ec.message());
  auto text = to_toml();
  if (!text) return tl::unexpected("Failed to serialize config: " + text.error());
  auto kept = keep_if_unusable(*path, check_application_text);
  if (!kept) return tl::unexpected("Failed to keep the unusable config file: " + kept.error());
  auto written = tessiv_core::replace_file(*path, *text, ops);
  if (!written) return tl::unexpected("Failed to write config: " + written.error());
  return {};
}

}  // namespace tessiv2::config
