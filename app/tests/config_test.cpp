/*
 * Tests for reading, writing and locating the configuration file, and for loading it with a
 * fallback to an older file, plus the relay key's keyring lookup. Expected values start from
 * minimal() and are varied with with(), and kMinimal is the TOML text that reads back to
 * minimal(). LogCapture swaps in a logger so a test can check the exact warnings a load or save
 * emits. ConfigFiles gives each test its own temporary home and an in-memory credential store, so
 * loads that move a login out of the older file can be checked through the store's write count and
 * the file's text.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <pwd.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <sstream>

#include "tessiv2/config.hpp"
#include "tessiv_core/credentials.hpp"
#include <testkit/temp_home.hpp>
#include "test_paths.hpp"

using namespace tessiv2::config;
using tessiv_core::MemoryCredentialStore;
namespace fs = std::filesystem;

namespace {

// The reader refuses a document with no broker table, so every expected config starts from one
// that has a base_url.
Tessiv2Config minimal() {
  Tessiv2Config c;
  c.broker.base_url = "https://dx.example";
  return c;
}

Tessiv2Config with(const std::function<void(Tessiv2Config&)>& change) {
  Tessiv2Config c = minimal();
  change(c);
  return c;
}

const std::string kMinimal = "[broker]\nbase_url = \"https://dx.example\"\n";

// The warnings logged while it lives, one "<level> <message>" line each.
class LogCapture {
 public:
  // The new logger writes "%l %v" (level name, a space, the message) into out_, and the destructor
  // puts the previous default logger back.
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  // Reading the lines empties the buffer, so each call returns only what was logged since the last
  // call.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    out_.str("");
    return out;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Collects the files whose names start with "config.toml.unusable-", which are the copies a save
// keeps of a file that could not be read. rfind with position 0 works as a starts-with test.
std::vector<fs::path> kept_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("config.toml.unusable-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

}  // namespace

TEST(AppConfig, Defaults) {
  const Tessiv2Config c;
  EXPECT_EQ(c.broker.broker_type, BrokerType::DxTrade);
  EXPECT_EQ(c.broker.base_url, "");
  EXPECT_EQ(c.hotkeys, tessiv_core::default_hotkeys());
  EXPECT_EQ(c.l2.depth, 10u);
  EXPECT_EQ(c.l2.protocol, "quic");
  EXPECT_EQ(c.l2.remote.rfind("wss://", 0), 0u);
  EXPECT_EQ(c.l2.remote.substr(c.l2.remote.size() - 10), "/api/ws/l2");
  EXPECT_EQ(c.l2.quic_url.rfind("quic://", 0), 0u);
  EXPECT_EQ(c.l2.quic_url.substr(c.l2.quic_url.size() - 5), ":4433");
  EXPECT_EQ(c.l2.tunnel_quic_url, c.l2.quic_url);
  EXPECT_EQ(c.ui, (UiConfig{std::nullopt, 60}));
  EXPECT_EQ(c.orders, (OrderConfig{"limit", 1.0, "DAY", 0.0}));
}

// A single wrong type, a negative depth, or a broken reader rule anywhere refuses the whole
// document. Unknown keys and tables, including mis-cased ones like "Depth", are ignored. An
// integer is accepted where a float is expected, but a float is refused where an integer is
// expected.
TEST(AppConfig, ReadsLenientlyAndAllOrNothing) {
  struct Row {
    const char* name;
    std::string toml;
    std::optional<Tessiv2Config> want;  // nullopt: the document is refused
  };
  const Row rows[] = {
      {"only a broker table", kMinimal, minimal()},
      {"no broker, everything else valid", "[l2]\ndepth = 20\n[ui]\nsplash_timeout_secs = 5\n", std::nullopt},
      {"l2 with only depth", kMinimal + "[l2]\ndepth = 20\n", with([](Tessiv2Config& c) { c.l2.depth = 20; })},
      {"empty hotkeys list", "hotkeys = []\n" + kMinimal, with([](Tessiv2Config& c) { c.hotkeys.clear(); })},
      {"empty top-level theme", "theme = \"\"\n" + kMinimal, with([](Tessiv2Config& c) { c.theme = ""; })},
      {"depth -1", kMinimal + "[l2]\ndepth = -1\n", std::nullopt},
      {"depth as string", kMinimal + "[l2]\ndepth = \"10\"\n", std::nullopt},
      {"depth as float", kMinimal + "[l2]\ndepth = 10.0\n", std::nullopt},
      {"protocol as number", kMinimal + "[l2]\nprotocol = 1\n", std::nullopt},
      {"integer quantity", kMinimal + "[orders]\ndefault_quantity = 2\n",
       with([](Tessiv2Config& c) { c.orders.default_quantity = 2.0; })},
      {"unknown keys at every level",
       "Depth = 1\nextra = [1, \"a\"]\n" + kMinimal + "[l2]\nDepth = 99\n[tui]\nrefresh_ms = -5\n[orders]\nfoo = {}\n",
       minimal()},
      {"l2 is a string", "l2 = \"x\"\n" + kMinimal, std::nullopt},
      {"ui is an integer", "ui = 1\n" + kMinimal, std::nullopt},
      {"splash 0", kMinimal + "[ui]\nsplash_timeout_secs = 0\n",
       with([](Tessiv2Config& c) { c.ui.splash_timeout_secs = 0; })},
      {"inline sections", "l2 = { luld_enabled = true, broker_tunnel = true, tunnel_ibkr_host = \"h\" }\n" + kMinimal,
       with([](Tessiv2Config& c) {
         c.l2.luld_enabled = true;
         c.l2.broker_tunnel = true;
         c.l2.tunnel_ibkr_host = "h";
       })},
      {"broker reader rules apply", kMinimal + "broker_type = \"Ibkr\"\n", std::nullopt},
      {"hotkey binding without key", kMinimal + "[[hotkeys]]\naction = \"a\"\n", std::nullopt},
      {"boolean as string", kMinimal + "[l2]\nluld_enabled = \"false\"\n", std::nullopt},
      {"date in place of text", kMinimal + "[orders]\ndefault_tif = 2024-01-01\n", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Tessiv2Config::from_toml(r.toml);
    if (!r.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, *r.want);
  }
}

// The written text must match the fixture byte for byte. Reading it back gives the same config
// except for the login.
TEST(AppConfig, WritesFixedLayout) {
  Tessiv2Config c = minimal();
  c.theme = "light";
  c.broker.gateway_address = "127.0.0.1:4002";
  c.broker.username = "trader";
  c.broker.password = "secret";
  c.account.id = "ACC1";
  c.hotkeys = {{"Alt+1", "limit_sell", 1.0, 0.05}, {"Shift+X", "close_position", std::nullopt, std::nullopt}};
  c.l2.tunnel_ibkr_host = "10.1.1.1";
  c.ui.theme = "dark";
  c.orders.default_price_offset = -0.01;
  auto text = c.to_toml();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, slurp(fs::path(TESSIV_TEST_DATA_DIR) / "app_config.toml"));

  auto back = Tessiv2Config::from_toml(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The user name and password are never written, so they cannot come back from the text.
  c.broker.username.reset();
  c.broker.password.reset();
  EXPECT_EQ(*back, c);
}

TEST(AppConfig, WritingRoundTrips) {
  const Tessiv2Config rows[] = {
      minimal(),
      with([](Tessiv2Config& c) { c.hotkeys.clear(); }),
      with([](Tessiv2Config& c) {
        // These values test the edges: depth 0, a quote and a newline in a string, a non-ASCII
        // character, a tab, the largest 64-bit integer, and 1e-300. Each must read back exactly.
        c.l2 = {0, "ws", "", "\"q\"\n", true, "é", "\t", true};
        c.ui = {"", std::numeric_limits<std::int64_t>::max()};
        c.orders = {"", 1e-300, "", 123456789.0};
      }),
  };
  for (const Tessiv2Config& c : rows) {
    auto text = c.to_toml();
    ASSERT_TRUE(text.has_value());
    auto back = Tessiv2Config::from_toml(*text);
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << *text;
    EXPECT_EQ(*back, c) << *text;
  }
  // An empty hotkey list is still written, as "hotkeys = []", ahead of the broker table.
  // allow_live is written under [account] even when it is false.
  const std::string empty = *with([](Tessiv2Config& c) { c.hotkeys.clear(); }).to_toml();
  EXPECT_EQ(empty.rfind("hotkeys = []\n\n[broker]\n", 0), 0u) << empty;
  EXPECT_NE(minimal().to_toml()->find("[account]\nallow_live = false\n"), std::string::npos);
}

// XDG_CONFIG_HOME is used only when it is an absolute path; when it is empty or relative,
// HOME/.config is used. When HOME is empty or unset, the home directory comes from the password
// database.
TEST(AppConfig, Directory) {
  const std::string pw_home = ::getpwuid(::getuid())->pw_dir;
  struct Row {
    std::optional<std::string> home, xdg;
    std::string want;
  };
  const Row rows[] = {
      {"/h", std::nullopt, "/h/.config/tessiv2"},
      {"/h", "/x", "/x/tessiv2"},
      {"/h", "rel/x", "/h/.config/tessiv2"},
      {"/h", "", "/h/.config/tessiv2"},
      {"", "/x", "/x/tessiv2"},
      {"", std::nullopt, pw_home + "/.config/tessiv2"},
      {std::nullopt, std::nullopt, pw_home + "/.config/tessiv2"},
  };
  for (const Row& r : rows) {
    // ScopedEnv puts the variables back when it goes out of scope, and nullopt unsets a variable.
    ScopedEnv env;
    env.set("HOME", r.home);
    env.set("XDG_CONFIG_HOME", r.xdg);
    EXPECT_EQ(config_dir(), fs::path(r.want)) << r.want;
    EXPECT_EQ(config_path(), fs::path(r.want) / "config.toml");
  }
}

TEST(AppConfig, NoHomeDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password-database entry";
  TempHome home;
  home.env().set("HOME", "");
  home.env().set("XDG_CONFIG_HOME", home.path().string());
  // The child process runs the checks because setuid cannot be undone. Each exit code from 10 to
  // 13 marks the step that failed.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A user id that has no entry in the password database.
    uid_t uid = 54321;
    while (::getpwuid(uid)) ++uid;
    if (::setuid(uid) != 0) ::_exit(10);
    if (config_dir()) ::_exit(11);
    auto saved = minimal().save();
    // With no directory to be found, save must fail with exactly this message, and load must fall
    // back to the built-in defaults.
    if (saved || saved.error() != "Could not determine config directory") ::_exit(12);
    if (!(Tessiv2Config::load() == Tessiv2Config{})) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing may be created under the XDG directory, even though it exists.
  EXPECT_FALSE(fs::exists(home.path() / "tessiv2"));
}

// app_file is where configs are written. older_file is the earlier application's file, which load
// reads only when the application file cannot be used.
class ConfigFiles : public ::testing::Test {
 protected:
  fs::path app_file() const { return home_.path() / ".config/tessiv2/config.toml"; }
  fs::path older_file() const { return home_.path() / ".config/tessiv/config.toml"; }
  TempHome home_;
  MemoryCredentialStore store_;
};

// When the application file can be used, the older file's values and login are ignored, the older
// file stays unchanged, and nothing is written to the store.
TEST_F(ConfigFiles, LoadPrefersTheApplicationFile) {
  write_file(app_file(), kMinimal + "[l2]\ndepth = 30\n");
  write_file(older_file(), "theme = \"old\"\n[broker]\nbase_url = \"old\"\nusername = \"u\"\npassword = \"p\"\n");
  const std::string older_before = slurp(older_file());
  EXPECT_EQ(Tessiv2Config::load(store_), with([](Tessiv2Config& c) { c.l2.depth = 30; }));
  EXPECT_EQ(slurp(older_file()), older_before);
  EXPECT_EQ(store_.writes(), 0);
}

// The application file has no broker table, so load falls back to the older file. The older file's
// login moves into the store, and the file is rewritten without it but keeps unknown sections such
// as [tui]. Its mode is tightened to 0600.
TEST_F(ConfigFiles, LoadMovesTheOlderFilesLoginIntoTheStore) {
  write_file(app_file(), "[l2]\ndepth = 30\n");  // unusable: no broker
  write_file(older_file(),
             "theme = \"old\"\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"b\"\nusername = \"u\"\n"
             "password = \"p w\"\n[account]\nid = \"A\"\n[tui]\nrefresh_ms = 5\n[l2]\ndepth = 3\n");
  const std::string app_before = slurp(app_file());
  ::chmod(older_file().c_str(), 0644);

  // Only the broker, account and theme values are carried over; the older file's depth of 3 is
  // not, so want keeps the default depth.
  Tessiv2Config want;
  want.broker.broker_type = BrokerType::Ibkr;
  want.broker.base_url = "b";
  want.account.id = "A";
  want.theme = "old";
  EXPECT_EQ(Tessiv2Config::load(store_), want);
  EXPECT_EQ(*tessiv_core::load_credentials(store_), std::make_pair(std::string("u"), std::string("p w")));

  const std::string rewritten = slurp(older_file());
  EXPECT_EQ(rewritten.find("username"), std::string::npos);
  EXPECT_EQ(rewritten.find("p w"), std::string::npos);
  EXPECT_NE(rewritten.find("refresh_ms = 5"), std::string::npos);
  EXPECT_EQ(mode_of(older_file()), 0600u);
  EXPECT_EQ(slurp(app_file()), app_before);

  // The next start finds no login left to move.
  EXPECT_EQ(Tessiv2Config::load(store_), want);
  // The count of 2 covers both loads: the rewritten file holds no login, so the second load has
  // nothing to move and leaves the file as it is.
  EXPECT_EQ(store_.writes(), 2);
  EXPECT_EQ(slurp(older_file()), rewritten);
}

// When the password is empty, the user name is missing, or the store refuses the write, the older
// file stays as it was, no application file is created, and the config holds no login.
TEST_F(ConfigFiles, LoadLeavesTheOlderFileWhenTheLoginCannotMove) {
  struct Row {
    const char* name;
    std::string login;
    bool store_fails;
  };
  const Row rows[] = {
      {"empty password", "username = \"u\"\npassword = \"\"\n", false},
      {"no user name", "password = \"p\"\n", false},
      {"store refuses", "username = \"u\"\npassword = \"p\"\n", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MemoryCredentialStore store;
    // The store rejects the write of the password entry.
    if (r.store_fails) store.fail_write("tessiv", "password", "refused");
    write_file(older_file(), "[broker]\nbase_url = \"b\"\n" + r.login);
    const std::string before = slurp(older_file());
    Tessiv2Config got = Tessiv2Config::load(store);
    EXPECT_EQ(got.broker.base_url, "b");
    EXPECT_FALSE(got.broker.username.has_value());
    EXPECT_FALSE(got.broker.password.has_value());
    EXPECT_EQ(slurp(older_file()), before);
    EXPECT_FALSE(fs::exists(app_file()));
  }
}

// Load falls back to the built-in config when there are no files, and also when the application
// path is a directory and the older file has no base_url. Load must not write inside that
// directory.
TEST_F(ConfigFiles, LoadFallsBackToBuiltIn) {
  EXPECT_EQ(Tessiv2Config::load(store_), Tessiv2Config{});
  fs::create_directories(app_file());  // a directory where the file should be
  write_file(older_file(), "[broker]\n");
  EXPECT_EQ(Tessiv2Config::load(store_), Tessiv2Config{});
  EXPECT_FALSE(fs::exists(home_.path() / ".config/tessiv2/config.toml/x"));
}

// A file that cannot be read is reported once with the reason, and load leaves it in place. The
// first save copies it aside as a 0600 "unusable-" file, logs "kept as" with the copy's path, and
// replaces it. Later saves keep no more copies.
TEST_F(ConfigFiles, AFileThatCannotBeUsedIsReportedAndKeptBeforeItIsReplaced) {
  struct Row {
    const char* name;
    std::string text;
    std::string reason;  // part of the warning
  };
  const Row rows[] = {
      {"syntax slip", kMinimal + "[hotkeys\n", "line 3"},
      {"wrong value", kMinimal + "[l2]\ndepth = \"ten\"\n", "depth"},
      {"not UTF-8", kMinimal + "theme = \"\xff\"\n", "UTF-8"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(app_file().parent_path());
    write_file(app_file(), r.text);
    ::chmod(app_file().c_str(), 0644);
    LogCapture log;

    EXPECT_EQ(Tessiv2Config::load(store_), Tessiv2Config{});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("warning Configuration file " + app_file().string() + " not used: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(r.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(kept_files(app_file().parent_path()).empty());

    // The first save keeps the file as it was, then replaces it.
    Tessiv2Config themed;
    themed.theme = "light";
    ASSERT_TRUE(themed.save().has_value());
    const auto kept = kept_files(app_file().parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), r.text);
    EXPECT_EQ(mode_of(kept[0]), 0600u);
    lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept as " + kept[0].string()), std::string::npos) << lines[0];
    EXPECT_EQ(Tessiv2Config::load(store_), themed);

    // Later saves replace a file that reads well, with nothing more kept.
    ASSERT_TRUE(minimal().save().has_value());
    EXPECT_EQ(kept_files(app_file().parent_path()).size(), 1u);
    EXPECT_TRUE(log.lines().empty());
  }
}

// An older file that cannot be used gets its own warning prefix, with the reason from the broker
// reader.
TEST_F(ConfigFiles, AnOlderFileThatCannotBeUsedIsReported) {
  write_file(older_file(), "[broker]\nbroker_type = \"other\"\n");
  LogCapture log;
  EXPECT_EQ(Tessiv2Config::load(store_), Tessiv2Config{});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("warning Older configuration file " + older_file().string() + " not used: ", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("unknown broker type"), std::string::npos) << lines[0];
}

// A hand-edited file is replaced with mode 0600, and the password is never written to it.
TEST_F(ConfigFiles, SaveThenLoad) {
  write_file(app_file(), "# hand edited\n");
  ::chmod(app_file().c_str(), 0644);
  const Tessiv2Config c = with([](Tessiv2Config& x) {
    x.hotkeys.clear();
    x.l2.depth = 50;
    x.broker.password = "never";
  });
  ASSERT_TRUE(c.save().has_value());
  EXPECT_EQ(mode_of(app_file()), 0600u);
  EXPECT_EQ(slurp(app_file()).find("never"), std::string::npos);
  Tessiv2Config want = c;
  want.broker.password.reset();
  EXPECT_EQ(Tessiv2Config::load(store_), want);

  // A relative XDG_CONFIG_HOME is ignored; an absolute one is used.
  home_.env().set("XDG_CONFIG_HOME", "relative");
  ASSERT_TRUE(minimal().save().has_value());
  EXPECT_EQ(Tessiv2Config::load(store_), minimal());
  home_.env().set("XDG_CONFIG_HOME", (home_.path() / "xdg").string());
  ASSERT_TRUE(c.save().has_value());
  EXPECT_TRUE(fs::exists(home_.path() / "xdg/tessiv2/config.toml"));
}

// A failed serialisation, a failed write, and a failed directory creation each leave the previous
// file unchanged and give an error with its own prefix.
TEST_F(ConfigFiles, FailedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(minimal().save().has_value());
  const std::string before = slurp(app_file());

  // 1 << 63 is one past the largest signed 64-bit integer, which a TOML integer cannot hold, so
  // serialising fails.
  auto too_deep = with([](Tessiv2Config& c) { c.l2.depth = std::uint64_t(1) << 63; }).save();
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().rfind("Failed to serialize config: ", 0), 0u) << too_deep.error();
  EXPECT_EQ(slurp(app_file()), before);

  tessiv_core::FileOps full = tessiv_core::FileOps::system();
  // A call with more than 10 bytes writes only 10, and a call with 10 or fewer fails with ENOSPC.
  // Part of the text therefore reaches the disk before the failure, and the test still requires
  // the previous file to be intact.
  full.write = [](int fd, const void* d, std::size_t s) -> long {
    if (s > 10) return ::write(fd, d, 10);  // part of the text reaches the disk, then it is full
    errno = ENOSPC;
    return -1;
  };
  auto disk_full = with([](Tessiv2Config& c) { c.l2.depth = 99; }).save(full);
  ASSERT_FALSE(disk_full.has_value());
  EXPECT_EQ(disk_full.error(), "Failed to write config: No space left on device");
  EXPECT_EQ(slurp(app_file()), before);
  EXPECT_EQ(Tessiv2Config::load(store_), minimal());

  // Pointing XDG_CONFIG_HOME at a regular file makes creating the config directory fail.
  write_file(home_.path() / "file", "");
  home_.env().set("XDG_CONFIG_HOME", (home_.path() / "file").string());
  auto no_dir = minimal().save();
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().rfind("Failed to create config dir: ", 0), 0u) << no_dir.error();
}

// The primary entry is read first. The fallback is used when the primary is absent or not UTF-8.
// When the store is unreachable, nothing is returned even though both keys are stored.
TEST(RelayKey, StoreLookUpOrder) {
  struct Row {
    const char* name;
    std::optional<std::string> primary, fallback;
    bool unreachable;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"nothing stored", std::nullopt, std::nullopt, false, std::nullopt},
      {"only the fallback", std::nullopt, "old-key", false, "old-key"},
      {"both", "new-key", "old-key", false, "new-key"},
      {"primary not UTF-8", std::string("\xff"), "old-key", false, "old-key"},
      {"store unreachable", "new-key", "old-key", true, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MemoryCredentialStore store;
    if (r.primary) store.put("tessiv2-l2", "api-key", *r.primary);
    if (r.fallback) store.put("orvane-vessum-gui", "api-key", *r.fallback);
    if (r.unreachable) store.set_unreachable("down");
    EXPECT_EQ(l2_keyring_get(store), r.want);
  }

  // Setting the key writes only the primary entry and leaves the fallback entry as it was. An
  // empty key is refused.
  MemoryCredentialStore store;
  store.put("orvane-vessum-gui", "api-key", "old-key");
  ASSERT_TRUE(l2_keyring_set(store, "k2").has_value());
  EXPECT_EQ(l2_keyring_get(store), "k2");
  EXPECT_EQ(store.peek("orvane-vessum-gui", "api-key"), "old-key");
  EXPECT_FALSE(l2_keyring_set(store, "").has_value());
}
