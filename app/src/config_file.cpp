// Where the application file lives, its load at start-up and its save.
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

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

// The application file, when it can be read whole.
std::optional<Tessiv2Config> load_application_file() {
  auto path = config_path();
  if (!path) return std::nullopt;
  auto text = tessiv_core::read_text_file(*path);
  if (!text) return std::nullopt;
  auto config = Tessiv2Config::from_toml(*text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

// The older file, its broker login moved into the credential store.
std::optional<Tessiv2Config> load_older_file(tessiv_core::CredentialStore& store) {
  auto path = tessiv_core::default_config_path();
  if (!path) return std::nullopt;
  auto text = tessiv_core::read_text_file(*path);
  if (!text) return std::nullopt;
  auto older = tessiv_core::Config::from_toml(*text);
  if (!older) return std::nullopt;

  std::optional<std::string> username = std::move(older->broker.username);
  std::optional<std::string> password = std::move(older->broker.password);
  older->broker.username.reset();
  older->broker.password.reset();
  if (username && password && !username->empty() && !password->empty()) {
    if (tessiv_core::save_credentials(store, *username, *password)) {
      (void)older->save(path->string());  // a failed rewrite is tried again at the next start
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
  auto written = tessiv_core::replace_file(*path, *text, ops);
  if (!written) return tl::unexpected("Failed to write config: " + written.error());
  return {};
}

}  // namespace tessiv2::config
