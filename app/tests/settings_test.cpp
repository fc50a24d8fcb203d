// The settings commands against the in-memory shell, a scratch configuration directory and an
// in-memory credential store.
#include <sys/stat.h>

#include "harness.hpp"

namespace tessiv2::testing {
namespace {

// A full broker settings payload as save_config takes it. The tests vary only the username and
// password, because those two go to the credential store.
Json broker_payload(std::string username, std::string password) {
  return Json{{"broker_type", "ibkr"},
              {"base_url", "https://dx.example"},
              {"username", std::move(username)},
              {"password", std::move(password)},
              {"gateway_address", "10.0.0.2:4002"},
              {"client_id", 7},
              {"account_id", "ACC-1"},
              {"allow_live", true},
              {"theme", "dark"}};
}

// Arguments for save_l2_settings with camelCase keys; get_l2_settings answers the same values
// under snake_case names, as checked below.
Json l2_args(std::string api_key) {
  return Json{{"remote", "wss://relay.example/api/ws/l2"},
              {"apiKey", std::move(api_key)},
              {"protocol", "ws"},
              {"quicUrl", "quic://relay.example:4433"},
              {"tunnelQuicUrl", "quic://tunnel.example:4433"},
              {"tunnelIbkrHost", "10.1.1.1:4002"},
              {"brokerTunnel", true}};
}

// Permission bits of a file, or -1 when stat fails, so a missing file never reads as a valid mode.
int file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// The whole file as text; a file that cannot be opened yields an empty string because the stream
// gives no characters.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BrokerSettings, SaveThenGetRoundTripsWithoutEverAnsweringThePassword) {
  ScratchHome home;
  Harness h;
  // Before any save, get_config answers empty strings for username and password, not null.
  auto fresh = h.call("get_config");
  ASSERT_TRUE(fresh.ok);
  EXPECT_EQ(fresh.value["username"], "");
  EXPECT_EQ(fresh.value["password"], "");

  auto saved = h.call("save_config", {{"config", broker_payload("trader", "s3cret-pw")}});
  ASSERT_TRUE(saved.ok) << saved.error;
  // A successful save sends exactly one page event, hotkeys-updated, with a null payload.
  EXPECT_EQ(h.event_names(), std::vector<std::string>{"hotkeys-updated"});
  EXPECT_EQ(h.shell->events().front().payload_json, "null");
  EXPECT_EQ(h.store.peek("tessiv", "password"), "s3cret-pw");

  auto got = h.call("get_config");
  ASSERT_TRUE(got.ok);
  // The answer keeps the payload's key order and gives the password as an empty string, though the
  // store holds it.
  EXPECT_EQ(
      got.value.dump(),
      R"({"broker_type":"ibkr","base_url":"https://dx.example","username":"trader","password":"",)"
      R"("gateway_address":"10.0.0.2:4002","client_id":7,"account_id":"ACC-1","allow_live":true,"theme":"dark"})");
  // The file is owner-only (0600) and holds neither the password nor the username; both live only
  // in the credential store.
  EXPECT_EQ(file_mode(home.config_file()), 0600);
  const auto text = file_text(home.config_file());
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(text.find("trader"), std::string::npos);

  // An empty password leaves the stored one; empty texts become absent; unknown types are dxtrade.
  auto payload = broker_payload("other", "");
  // Matching of broker_type is case-sensitive: upper-case IBKR counts as unknown.
  payload["broker_type"] = "IBKR";
  payload["gateway_address"] = "";
  payload["account_id"] = "";
  payload["client_id"] = nullptr;
  payload.erase("theme");
  ASSERT_TRUE(h.call("save_config", {{"config", payload}}).ok);
  EXPECT_EQ(h.store.peek("tessiv", "password"), "s3cret-pw");
  auto again = h.call("get_config").value;
  EXPECT_EQ(again["broker_type"], "dxtrade");
  EXPECT_EQ(again["username"], "other");
  EXPECT_EQ(again["gateway_address"], "");
  EXPECT_TRUE(again["client_id"].is_null());
  EXPECT_TRUE(again["theme"].is_null());
  // In the state's configuration the empty account id and gateway address are absent, even though
  // get_config answers gateway_address as an empty string.
  auto cfg = block_on(copy_of(h.state()->config));
  EXPECT_FALSE(cfg.account.id.has_value());
  EXPECT_FALSE(cfg.broker.gateway_address.has_value());
}

TEST(BrokerSettings, CredentialStoreFailureChangesNothing) {
  ScratchHome home;
  Harness h;
  auto before = block_on(copy_of(h.state()->config));
  // An empty username with a typed password is refused by the store, and the save stops before the
  // configuration, events or file are changed.
  auto a = h.call("save_config", {{"config", broker_payload("", "pw-typed")}});
  EXPECT_FALSE(a.ok);
  // The error nests each layer's message behind the one above it, ending with the store's own
  // reason.
  EXPECT_EQ(a.error,
            "Failed to save credentials: config error: Failed to save username to keyring: Attribute secret is "
            "invalid: cannot be empty");
  EXPECT_EQ(block_on(copy_of(h.state()->config)), before);
  EXPECT_TRUE(h.shell->events().empty());
  EXPECT_FALSE(std::filesystem::exists(home.config_file()));

  // Both empty: the store is not touched, the rest is saved.
  ASSERT_TRUE(h.call("save_config", {{"config", broker_payload("", "")}}).ok);
  // writes() counts credential-store writes; zero shows that neither field was written, not even
  // as an empty value.
  EXPECT_EQ(h.store.writes(), 0);
  EXPECT_TRUE(std::filesystem::exists(home.config_file()));
}

// After a failed save, save_config keeps the settings in force before the call; the other writers
// keep the new values in memory (the next successful save writes them).
TEST(SettingsSave, FailedSaveKeepsOldOrNewValuesAsEachCommandPromises) {
  // Each row names a save command, its arguments, the start of its expected error, the command
  // that reads the value back, and a check that the read shows the new value.
  struct Row {
    const char* save;
    Json args;
    const char* error_prefix;
    const char* reader;
    std::function<bool(const Json&)> shows_new;
    bool event;
  };
  const std::vector<Row> rows = {
      {"save_config",
       {{"config", broker_payload("", "")}},
       "Failed to save config: Failed to create config dir: ",
       "get_config",
       [](const Json& j) { return j["base_url"] == "https://dx.example"; },
       false},
      {"save_l2_settings", l2_args(""), "Failed to create config dir: ", "get_l2_settings",
       [](const Json& j) { return j["protocol"] == "ws"; }, false},
      {"save_theme",
       {{"theme", "night"}},
       "Failed to save config: Failed to create config dir: ",
       "get_ui_settings",
       [](const Json& j) { return j["theme"] == "night"; },
       false},
      {"save_order_settings",
       {{"settings",
         {{"default_order_type", "market"},
          {"default_quantity", 5},
          {"default_tif", "IOC"},
          {"default_price_offset", -0.5}}}},
       "Failed to create config dir: ",
       "get_order_settings",
       [](const Json& j) { return j["default_tif"] == "IOC" && j["default_quantity"] == 5.0; },
       false},
      {"save_hotkeys",
       {{"hotkeys", Json::array({{{"key", "F9"}, {"action", "cancel_all"}}})}},
       "Failed to create config dir: ",
       "get_hotkeys",
       [](const Json& j) { return j.size() == 1 && j[0]["key"] == "F9"; },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.save);
    ScratchHome home;
    Harness h;
    // After block_saves the config directory cannot be created, so every save fails. save_config
    // and save_theme put 'Failed to save config' before that message.
    home.block_saves();
    auto a = h.call(row.save, row.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error.rfind(row.error_prefix, 0), 0u) << a.error;
    auto read = h.call(row.reader);
    ASSERT_TRUE(read.ok);
    // Only save_config falls back to the values in force before the call; every other command
    // keeps the new values in memory, so its reader shows them.
    const bool keeps_new = std::string(row.save) != "save_config";
    EXPECT_EQ(row.shows_new(read.value), keeps_new) << read.value.dump();
    EXPECT_TRUE(h.shell->events().empty());
    // A failed save never reconnects the feed, so the fake market's symbol list stays empty.
    EXPECT_TRUE(h.market->symbols().empty());
  }
}

TEST(L2Settings, ReconnectsOnlyWhenASymbolIsHeldAndTheFeedIsConnected) {
  struct Row {
    std::optional<std::string> symbol;
    bool connected;
    bool reconnect;
  } rows[] = {{std::nullopt, false, false}, {std::nullopt, true, false}, {"AAPL", false, false}, {"AAPL", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.symbol.value_or("-") + (row.connected ? " connected" : " not connected"));
    ScratchHome home;
    Harness h;
    auto state = h.state();
    // Sets the held L2 symbol and the connection flag, each under its own lock, before the save is
    // called.
    block_on([&]() -> boost::asio::awaitable<bool> {
      auto symbol = co_await state->l2_symbol.lock();
      *symbol = row.symbol;
      auto connected = co_await state->l2_connected.lock();
      *connected = row.connected;
      co_return true;
    }());
    auto a = h.call("save_l2_settings", l2_args(""));
    EXPECT_TRUE(a.ok) << a.error;
    // symbols() lists the symbols the fake market was asked to connect; only the row with a held
    // symbol and a connected feed gives an entry.
    EXPECT_EQ(h.market->symbols(), row.reconnect ? std::vector<std::string>{"AAPL"} : std::vector<std::string>{});
  }
}

TEST(L2Settings, ReconnectFailureIsAnsweredUnchangedAndSettingsStaySaved) {
  ScratchHome home;
  Harness h;
  block_on([&]() -> boost::asio::awaitable<bool> {
    auto symbol = co_await h.state()->l2_symbol.lock();
    *symbol = "MSFT";
    auto connected = co_await h.state()->l2_connected.lock();
    *connected = true;
    co_return true;
  }());
  // The reconnect fails with this text, and save_l2_settings answers it word for word, yet the new
  // settings are already in the file.
  h.market->fail_with("API key is required for quic-tunnel mode");
  auto a = h.call("save_l2_settings", l2_args(""));
  EXPECT_EQ(a.error, "API key is required for quic-tunnel mode");
  EXPECT_NE(file_text(home.config_file()).find("tunnel.example"), std::string::npos);
}

TEST(L2Settings, TheApiKeyIsWriteOnlyAndItsStoreFailureIsReported) {
  ScratchHome home;
  Harness h;
  config::Tessiv2Config cfg;
  ASSERT_TRUE(h.call("save_l2_settings", l2_args("key-123")).ok);
  EXPECT_EQ(h.store.peek("tessiv2-l2", "api-key"), "key-123");
  auto got = h.call("get_l2_settings");
  // api_key is answered as an empty string even though the store holds key-123; the other values
  // come back under snake_case names.
  EXPECT_EQ(
      got.value.dump(),
      R"({"remote":"wss://relay.example/api/ws/l2","api_key":"","protocol":"ws","quic_url":"quic://relay.example:4433",)"
      R"("tunnel_quic_url":"quic://tunnel.example:4433","tunnel_ibkr_host":"10.1.1.1:4002","broker_tunnel":true})");

  // An empty key leaves the stored one.
  ASSERT_TRUE(h.call("save_l2_settings", l2_args("")).ok);
  EXPECT_EQ(h.store.peek("tessiv2-l2", "api-key"), "key-123");

  // A refused store: the settings are still saved, the answer names the failure, never the key.
  h.store.fail_write("tessiv2-l2", "api-key", "Platform secure storage failure: quota exceeded");
  auto args = l2_args("key-456");
  args["protocol"] = "quic-tunnel";
  auto a = h.call("save_l2_settings", args);
  EXPECT_FALSE(a.ok);
  // The error puts 'Failed to save API key:' before the store's message and contains neither key.
  EXPECT_EQ(a.error, "Failed to save API key: Platform secure storage failure: quota exceeded");
  EXPECT_EQ(h.call("get_l2_settings").value["protocol"], "quic-tunnel");
  EXPECT_NE(file_text(home.config_file()).find("quic-tunnel"), std::string::npos);
  // The refused write leaves the earlier key in the store.
  EXPECT_EQ(h.store.peek("tessiv2-l2", "api-key"), "key-123");
  // Depth and LULD are neither answered nor changed.
  EXPECT_EQ(block_on(copy_of(h.state()->config)).l2.depth, cfg.l2.depth);
}

TEST(UiSettings, ThemesOrdersAndHotkeys) {
  ScratchHome home;
  config::Tessiv2Config cfg;
  // An infinite default quantity is answered as null by get_order_settings.
  cfg.orders.default_quantity = std::numeric_limits<double>::infinity();
  Harness h(cfg);
  EXPECT_TRUE(h.call("get_ui_settings").value["theme"].is_null());
  // splash_timeout_secs answers 60 in an untouched configuration.
  EXPECT_EQ(h.call("get_ui_settings").value["splash_timeout_secs"], 60);
  EXPECT_TRUE(h.call("get_order_settings").value["default_quantity"].is_null());

  // Only "" and exactly "default" remove the top-level theme.
  struct Row {
    const char* theme;
    std::optional<std::string> stored;
  } rows[] = {{"dark", "dark"},
              {"default", std::nullopt},
              {"Default", "Default"},
              {"", std::nullopt},
              {" default", " default"}};
  // Each save replaces the stored top-level theme; the match is exact, so 'Default' and ' default'
  // are stored as given.
  for (const auto& row : rows) {
    ASSERT_TRUE(h.call("save_theme", {{"theme", row.theme}}).ok);
    EXPECT_EQ(block_on(copy_of(h.state()->config)).theme, row.stored) << row.theme;
  }
  // The interface's own theme wins over the top-level one.
  block_on([&]() -> boost::asio::awaitable<bool> {
    auto config = co_await h.state()->config.lock();
    config->ui.theme = "solar";
    co_return true;
  }());
  ASSERT_TRUE(h.call("save_theme", {{"theme", "dark"}}).ok);
  // save_theme still succeeds, but get_ui_settings answers the interface theme, solar, instead of
  // the saved dark.
  EXPECT_EQ(h.call("get_ui_settings").value["theme"], "solar");

  // The unknown key extra is dropped, and the integer quantity 0 comes back as 0.0.
  Json orders = {{"default_order_type", "market"},
                 {"default_quantity", 0},
                 {"default_tif", "GTC"},
                 {"default_price_offset", -1.25},
                 {"extra", 1}};
  ASSERT_TRUE(h.call("save_order_settings", {{"settings", orders}}).ok);
  EXPECT_EQ(
      h.call("get_order_settings").value.dump(),
      R"({"default_order_type":"market","default_quantity":0.0,"default_tif":"GTC","default_price_offset":-1.25})");

  // Two hotkeys may share a key. A missing quantity or price_offset is answered as null, and
  // quantity 100 comes back as 100.0.
  Json hotkeys = Json::array({{{"key", "F1"}, {"action", "buy"}, {"quantity", 100}},
                              {{"key", "F1"}, {"action", "sell"}, {"price_offset", nullptr}}});
  ASSERT_TRUE(h.call("save_hotkeys", {{"hotkeys", hotkeys}}).ok);
  // Saving hotkeys sends one hotkeys-updated event to the page.
  EXPECT_EQ(h.event_names(), std::vector<std::string>{"hotkeys-updated"});
  EXPECT_EQ(h.call("get_hotkeys").value.dump(), R"([{"key":"F1","action":"buy","quantity":100.0,"price_offset":null},)"
                                                R"({"key":"F1","action":"sell","quantity":null,"price_offset":null}])");
  // An empty array is accepted and clears every saved hotkey.
  ASSERT_TRUE(h.call("save_hotkeys", {{"hotkeys", Json::array()}}).ok);
  EXPECT_EQ(h.call("get_hotkeys").value, Json::array());
  // After all these saves the config file is still owner-only.
  EXPECT_EQ(file_mode(home.config_file()), 0600);
}

TEST(L2Settings, AKeyStoreFailureStillReconnectsTheHeldFeedThenAnswersTheFailure) {
  ScratchHome home;
  Harness h;
  block_on([&]() -> boost::asio::awaitable<bool> {
    auto symbol = co_await h.state()->l2_symbol.lock();
    *symbol = "MSFT";
    auto connected = co_await h.state()->l2_connected.lock();
    *connected = true;
    co_return true;
  }());
  h.store.fail_write("tessiv2-l2", "api-key", "Platform secure storage failure: quota exceeded");
  h.market->fail_with("reconnect refused");  // the key failure is the answer all the same
  // The store failure is the answer rather than the reconnect's error, yet the reconnect to MSFT
  // was still made and the settings file written.
  auto a = h.call("save_l2_settings", l2_args("key-456"));
  EXPECT_EQ(a.error, "Failed to save API key: Platform secure storage failure: quota exceeded");
  EXPECT_EQ(h.market->symbols(), std::vector<std::string>{"MSFT"});
  EXPECT_NE(file_text(home.config_file()).find("tunnel.example"), std::string::npos);
}

}  // namespace
}  // namespace tessiv2::testing
