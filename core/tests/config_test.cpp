/*
 * Tests the TOML config reader and writer, the home-based default path, and loading and saving
 * files. A table of documents shows that from_toml either yields exactly the expected Config or
 * refuses the whole document, ignoring unknown keys and refusing wrong types. Written text is
 * compared with a stored file, checked for dropped credentials and read back through from_toml.
 * Load and save run inside a temporary home directory, and save is also given an injected FileOps
 * whose write fails, to show that a failed save leaves the previous file in place.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "tessiv_core/config.hpp"
#include <testkit/temp_home.hpp>
#include "test_paths.hpp"

using namespace tessiv_core;

namespace {

// The smallest accepted config: only base_url is set and every other field keeps its default,
// matching kMinimal.
Config minimal() {
  Config c;
  c.broker.base_url = "https://dx.example";
  return c;
}

// Starts from minimal() and applies one change, so each row states only how it differs from the
// defaults.
Config with(const std::function<void(Config&)>& change) {
  Config c = minimal();
  change(c);
  return c;
}

// Rows append keys after this text, so those keys land in the [broker] table.
const char* kMinimal = "[broker]\nbase_url = \"https://dx.example\"\n";

}  // namespace

TEST(OlderConfig, ReadsLenientlyAndAllOrNothing) {
  struct Row {
    const char* name;
    std::string toml;
    std::optional<Config> want;  // nullopt: the document is refused
  };
  // Rows cover letter case of values and keys, the 32-bit signed range of client_id (2^31 is one
  // past its largest value), integer versus float typing, and empty strings kept as present
  // values.
  const Row rows[] = {
      {"only base_url takes every default", kMinimal, minimal()},
      {"no broker", "[account]\nallow_live = true\n", std::nullopt},
      {"broker without base_url", "[broker]\nbroker_type = \"ibkr\"\n[account]\nid = \"A\"\n", std::nullopt},
      {"broker is a string", "broker = \"x\"\n", std::nullopt},
      {"broker as inline table", "broker = { base_url = \"https://dx.example\" }\n", minimal()},
      {"ibkr", std::string(kMinimal) + "broker_type = \"ibkr\"\n",
       with([](Config& c) { c.broker.broker_type = BrokerType::Ibkr; })},
      {"broker type in capitals", std::string(kMinimal) + "broker_type = \"IBKR\"\n", std::nullopt},
      {"broker type not a string", std::string(kMinimal) + "broker_type = 1\n", std::nullopt},
      {"client_id -1", std::string(kMinimal) + "client_id = -1\n", with([](Config& c) { c.broker.client_id = -1; })},
      {"client_id 2^31", std::string(kMinimal) + "client_id = 2147483648\n", std::nullopt},
      {"client_id float", std::string(kMinimal) + "client_id = 7.0\n", std::nullopt},
      {"credentials read, other case ignored",
       std::string(kMinimal) + "Username = \"X\"\nusername = \"u\"\npassword = \"p\"\n", with([](Config& c) {
         // The capitalised "Username" is an unknown key and is ignored; only the lowercase keys
         // fill the credentials.
         c.broker.username = "u";
         c.broker.password = "p";
       })},
      {"empty texts stay present", std::string(kMinimal) + "gateway_address = \"\"\n[account]\nid = \"\"\n",
       with([](Config& c) {
         c.broker.gateway_address = "";
         c.account.id = "";
       })},
      {"allow_live as string", std::string(kMinimal) + "[account]\nallow_live = \"true\"\n", std::nullopt},
      {"tui read", std::string(kMinimal) + "[tui]\nrefresh_ms = 0\ndebug_log = \"/tmp/x\"\n", with([](Config& c) {
         // tui is {refresh_ms, debug_log}; a refresh_ms of 0 is accepted while -1 is refused.
         c.tui = {0, "/tmp/x"};
       })},
      {"negative refresh_ms", std::string(kMinimal) + "[tui]\nrefresh_ms = -1\n", std::nullopt},
      {"unknown tables and keys ignored",
       std::string("extra = 1\n[l2]\ndepth = \"x\"\n[orders]\nq = 1\n") + kMinimal + "nested = { a = 1 }\n", minimal()},
      {"theme empty", std::string("theme = \"\"\n") + kMinimal, with([](Config& c) { c.theme = ""; })},
      {"empty hotkeys list", std::string("hotkeys = []\n") + kMinimal, with([](Config& c) { c.hotkeys.clear(); })},
      {"integer quantity reads as float",
       std::string(kMinimal) + "[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nquantity = 3\n", with([](Config& c) {
         // The integer 3 reads into the optional quantity as 3.0, and price_offset stays empty.
         c.hotkeys = {{"K", "a", 3.0, std::nullopt}};
       })},
      {"inline hotkeys keep order and duplicates",
       std::string(
           "hotkeys = [{ key = \"B\", action = \"x\", price_offset = -0.5 }, { key = \"B\", action = \"x\" }]\n") +
           kMinimal,
       with([](Config& c) {
         // Identical bindings stay as two entries in file order; nothing is merged.
         c.hotkeys = {{"B", "x", std::nullopt, -0.5}, {"B", "x", std::nullopt, std::nullopt}};
       })},
      {"binding without action", std::string(kMinimal) + "[[hotkeys]]\nkey = \"K\"\n", std::nullopt},
      {"quantity as string", std::string(kMinimal) + "[[hotkeys]]\nkey = \"K\"\naction = \"a\"\nquantity = \"1\"\n",
       std::nullopt},
      {"hotkeys not an array", std::string("hotkeys = 5\n") + kMinimal, std::nullopt},
      {"hotkeys element not a table", std::string("hotkeys = [1]\n") + kMinimal, std::nullopt},
      {"not TOML", "[broker\nbase_url = 1", std::nullopt},
      {"repeated key", std::string(kMinimal) + "base_url = \"again\"\n", std::nullopt},
  };
  for (const Row& r : rows) {
    // Names the row in any failure message from this iteration.
    SCOPED_TRACE(r.name);
    auto got = Config::from_toml(r.toml);
    // For a refused row only the absence of a value is checked, not the error text.
    if (!r.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, *r.want);
  }
}

TEST(OlderConfig, DefaultHotkeys) {
  // Fields are key, action, quantity and price offset; only the first, fourth and last of the six
  // bindings are pinned.
  auto h = default_hotkeys();
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(h[0], (HotkeyBinding{"Shift+!", "limit_buy", 1.0, std::nullopt}));
  EXPECT_EQ(h[3], (HotkeyBinding{"Alt+2", "limit_sell", 2.0, 0.05}));
  EXPECT_EQ(h[5], (HotkeyBinding{"Shift+X", "close_position", std::nullopt, std::nullopt}));
}

TEST(OlderConfig, WritesFixedLayoutWithoutCredentials) {
  Config c = minimal();
  c.theme = "dark";
  c.broker.broker_type = BrokerType::Ibkr;
  c.broker.gateway_address = "10.0.0.2:4002";
  c.broker.client_id = 7;
  c.broker.username = "trader";
  c.broker.password = "secret";
  // The quote, backslash and tab make the stored file show how to_toml escapes strings.
  c.account.id = "ACC \"1\"\\";
  c.tui.debug_log = "log\tfile";
  c.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt}, {"Alt+1", "limit_sell", 100.0, 0.05}};
  auto text = c.to_toml();
  ASSERT_TRUE(text.has_value());
  // The output must match the stored file byte for byte.
  EXPECT_EQ(*text, slurp(std::filesystem::path(TESSIV_TEST_DATA_DIR) / "older_config.toml"));

  auto back = Config::from_toml(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // to_toml leaves out username and password, so the read-back equals c only with both cleared.
  c.broker.username.reset();
  c.broker.password.reset();
  EXPECT_EQ(*back, c);
}

TEST(OlderConfig, WritingRoundTrips) {
  const Config rows[] = {
      with([](Config& c) { c.hotkeys.clear(); }),  // root `hotkeys = []`
      with([](Config& c) {
        // With no id the [account] table must still be written and read back to the same value.
        c.account = {std::nullopt, false};
      }),  // account table kept
      with([](Config& c) {
        // Negative zero, a very large and a very small double, a non-ASCII key and control
        // characters must all survive writing and reading back.
        c.hotkeys = {{"k", "a", -0.0, 1e300}, {"é\x01", "\x7f", 1.5e-7, 2.0}};
      }),
  };
  for (const Config& c : rows) {
    auto text = c.to_toml();
    ASSERT_TRUE(text.has_value());
    auto back = Config::from_toml(*text);
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << *text;
    EXPECT_EQ(*back, c) << *text;
  }
  // These pin parts of the fixed layout: an empty hotkeys list becomes an empty root array, and
  // the account and tui tables are written with their default values.
  EXPECT_NE(with([](Config& c) { c.hotkeys.clear(); }).to_toml()->find("hotkeys = []\n"), std::string::npos);
  EXPECT_NE(minimal().to_toml()->find("[account]\nallow_live = false\n"), std::string::npos);
  EXPECT_NE(minimal().to_toml()->find("[tui]\nrefresh_ms = 100\n"), std::string::npos);
}

TEST(OlderConfig, PathFromHome) {
  ScopedEnv env;
  // With HOME unset, both default_config_path and Config::load fail; to_string adds the "config
  // error: " prefix that text() leaves out.
  env.set("HOME", std::nullopt);
  auto none = default_config_path();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "config error: Cannot determine home directory");
  EXPECT_EQ(Config::load().error().text(), "Cannot determine home directory");

  // An empty HOME is not an error; it gives a path relative to the working directory.
  env.set("HOME", "");
  EXPECT_EQ(*default_config_path(), std::filesystem::path(".config/tessiv/config.toml"));
  env.set("HOME", "/home/t");
  EXPECT_EQ(*default_config_path(), std::filesystem::path("/home/t/.config/tessiv/config.toml"));
}

TEST(OlderConfig, LoadFailures) {
  TempHome home;
  const std::string p = (home.path() / ".config/tessiv/config.toml").string();
  EXPECT_EQ(Config::load().error().text(), "Config file not found: " + p + ". Copy config.example.toml to " + p);

  // A directory at the config path makes the read itself fail, before any parsing.
  std::filesystem::create_directories(p);
  EXPECT_EQ(Config::load().error().text(), "Failed to read " + p + ": Is a directory");
  std::filesystem::remove(p);

  // The lone \xff byte makes the file invalid UTF-8, which is reported as a read failure, not a
  // parse failure.
  write_file(p, "[broker]\nbase_url = \"\xff\"\n");
  EXPECT_EQ(Config::load().error().text(), "Failed to read " + p + ": stream did not contain valid UTF-8");

  // A broker table without base_url is valid TOML but refused by the reader; only the message
  // prefix is fixed.
  write_file(p, "[broker]\n");
  auto bad = Config::load();
  EXPECT_EQ(bad.error().kind(), Error::Kind::Config);
  EXPECT_EQ(bad.error().text().rfind("Failed to parse " + p + ": ", 0), 0u) << bad.error().text();

  // Unlike writing, reading keeps a username found in the file.
  write_file(p, std::string(kMinimal) + "username = \"u\"\n");
  auto ok = Config::load();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->broker.username, "u");
}

TEST(OlderConfig, SaveReplacesWholeFileAndKeepsItOnFailure) {
  TempHome home;
  const auto p = home.path() / ".config/tessiv/config.toml";
  Config c = minimal();
  c.broker.password = "secret";
  ASSERT_TRUE(c.save().has_value());  // creates the directories
  // The saved file is readable and writable only by its owner.
  EXPECT_EQ(mode_of(p), 0600u);
  const std::string saved = slurp(p);
  EXPECT_EQ(saved.find("secret"), std::string::npos);
  EXPECT_EQ(Config::load()->broker, minimal().broker);

  Config big = minimal();
  // The largest uint64 does not fit a TOML integer, which is signed 64-bit, so serialising fails
  // before any file is touched.
  big.tui.refresh_ms = std::numeric_limits<std::uint64_t>::max();
  auto err = big.save(std::optional<std::string>(""));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text().rfind("Failed to serialize config: ", 0), 0u);
  // The file from the first save must be unchanged after the failed serialise.
  EXPECT_EQ(slurp(p), saved);

  FileOps full = FileOps::system();
  // Every write fails with ENOSPC; the error carries the system's message for it, and the existing
  // file must stay as it was.
  full.write = [](int, const void*, std::size_t) -> long {
    errno = ENOSPC;
    return -1;
  };
  err = with([](Config& x) { x.theme = "t"; }).save(p.string(), full);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "Failed to write " + p.string() + ": No space left on device");
  EXPECT_EQ(slurp(p), saved);

  // A regular file named blocker makes creating blocker/sub fail, since a file cannot hold a
  // directory.
  write_file(home.path() / "blocker", "");
  err = c.save((home.path() / "blocker/sub/config.toml").string());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(
      err.error().text().rfind("Failed to create config directory " + (home.path() / "blocker/sub").string() + ": ", 0),
      0u)
      << err.error().text();
}
