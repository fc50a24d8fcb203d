// The command dispatcher and the start-up hook, through the in-memory window shell.
#include "harness.hpp"
#include "tessiv2/build_info.hpp"

namespace tessiv2::testing {
namespace {

// Reads back every shared-state field right after the start-up hook and expects each at its empty
// value, except depth and config, which come from the configuration passed in.
TEST(StartupHook, BuildsTheStateRegistersItAndTitlesTheMainWindow) {
  config::Tessiv2Config config;
  config.l2.depth = 3;  // no lower bound at start-up
  Harness h(config);
  auto state = h.state();
  ASSERT_TRUE(state);
  // Each field sits behind an async lock, so it is copied out by running the read to its end on
  // the runtime.
  EXPECT_EQ(block_on(copy_of(state->l2_depth)), 3u);
  EXPECT_FALSE(block_on(copy_of(state->l2_symbol)).has_value());
  EXPECT_FALSE(block_on(copy_of(state->l2_connected)));
  EXPECT_FALSE(block_on(copy_of(state->broker_connected)));
  EXPECT_EQ(block_on(copy_of(state->config)), config);
  EXPECT_FALSE(block_on(copy_of(state->app_state)).has_value());
  EXPECT_FALSE(block_on(copy_of(state->broker_handle)));
  EXPECT_FALSE(block_on(copy_of(state->company_info)).has_value());
  {
    // The braces release the book's lock before the metrics lock is taken.
    auto book = block_on(state->l2_book.lock());
    EXPECT_EQ(book->symbol, "");
    EXPECT_TRUE(book->bids.empty());
    EXPECT_TRUE(book->asks.empty());
    EXPECT_EQ(book->update_count, 0u);
  }
  {
    auto metrics = block_on(state->l2_metrics.lock());
    EXPECT_FALSE(metrics->last_best_bid.has_value());
    EXPECT_EQ(metrics->pressure_window.size(), 0u);
    EXPECT_EQ(metrics->imbalance_sum_100, 0.0);
  }
  // The title is the program name, "v", and the same version text that get_version answers.
  EXPECT_EQ(h.shell->title("main"), "tessiv2 v0.1.1154 (5815e764)");
}

TEST(StartupHook, WithoutAMainWindowLeavesTitlesAlone) {
  // The shell knows only a window named "other", so there is no "main" to title.
  auto shell = std::make_shared<platform::shell::MemoryShell>(std::vector<std::string>{"other"});
  // The hook still succeeds and still stores the combined state when the main window is absent.
  EXPECT_TRUE(startup_hook({})(shell).has_value());
  EXPECT_TRUE(shell->state<CombinedState>());
  // Passes whether the title of "other" is unset or any text other than the main window's title.
  EXPECT_NE(shell->title("other"), std::optional<std::string>("tessiv2 v0.1.1154 (5815e764)"));
}

TEST(Dispatcher, GetVersionAnswersTheBuildTextWhateverTheArguments) {
  Harness h;
  // An empty object, an object with an unrelated key, and JSON null are all accepted alike.
  for (const Json& args : {Json::object(), Json{{"x", 1}}, Json()}) {
    auto a = h.call("get_version", args);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, "0.1.1154 (5815e764)");
  }
}

TEST(Dispatcher, NamesAreMatchedExactly) {
  Harness h;
  // Case, a trailing space, a hyphen for the underscore, the empty name and an unknown name are
  // each refused. The harness then answers with the shell's not-found text.
  for (const char* name : {"Get_version", "get_version ", "save-config", "", "unknown"}) {
    auto a = h.call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, std::string("Command ") + name + " not found");
  }
}

TEST(Dispatcher, EveryRegisteredCommandIsAnswered) {
  // The scratch home is declared before the harness, so commands that write files write into it,
  // and the harness ends first.
  ScratchHome home;
  Harness h;
  // The page's commands, in registration order.
  const std::vector<std::string_view> want = {"connect_broker",
                                              "disconnect_broker",
                                              "switch_account",
                                              "get_trading_state",
                                              "place_order",
                                              "cancel_order",
                                              "close_position",
                                              "close_symbol_position",
                                              "search_symbol",
                                              "subscribe_quotes",
                                              "refresh",
                                              "get_hotkeys",
                                              "get_short_locate_destinations",
                                              "request_short_locate",
                                              "accept_short_locate",
                                              "decline_short_locate",
                                              "connect_l1",
                                              "connect_l2",
                                              "disconnect_l2",
                                              "set_l2_depth",
                                              "get_config",
                                              "save_config",
                                              "get_l2_settings",
                                              "save_l2_settings",
                                              "get_version",
                                              "connect_symbol",
                                              "close_window",
                                              "save_theme",
                                              "get_ui_settings",
                                              "get_order_settings",
                                              "save_order_settings",
                                              "save_hotkeys"};
  // Both listings must hold the same 32 names in the same order.
  EXPECT_EQ(command_names_in_order(), want);
  EXPECT_EQ(command_names(), std::vector<std::string>(want.begin(), want.end()));
  for (auto name : command_names_in_order()) {
    if (name == "close_window") continue;  // would close the window the other calls come from
    // Each command gets an empty object. An argument error or a failure from the service still
    // passes; only a not-found answer fails.
    auto a = h.call(std::string(name), Json::object());
    EXPECT_EQ(a.error.find("not found"), std::string::npos) << name;
  }
}

// Each row: command, arguments, the exact answer. Argument errors never reach the body.
TEST(Dispatcher, ArgumentErrorsAreAnsweredBeforeTheBodyRuns) {
  ScratchHome home;
  Harness h;
  // Keys are matched exactly, so "account_id" does not stand in for "accountId". A null value
  // counts as present but of the wrong type. 9223372036854775808 is one past the largest i64 and
  // 2147483648 one past the largest i32, so both fail as values rather than types. A wrong-typed
  // secret is named by its kind only, while the non-secret theme shows its value 5.
  struct Row {
    const char* command;
    const char* args;
    const char* error;
  } rows[] = {
      {"switch_account", "{}", "command switch_account missing required key accountId"},
      {"switch_account", R"({"account_id":"a"})", "command switch_account missing required key accountId"},
      {"switch_account", R"({"accountId":null})",
       "invalid args `accountId` for command `switch_account`: invalid type: null, expected a string"},
      {"place_order", R"({"symbol":"A","side":"BUY","orderType":"limit","quantity":"1","tif":"DAY"})",
       "invalid args `quantity` for command `place_order`: invalid type: string \"1\", expected f64"},
      {"place_order", R"({"symbol":"A","side":"BUY","quantity":1,"tif":"DAY"})",
       "command place_order missing required key orderType"},
      {"request_short_locate", R"({"symbol":"A","quantity":9223372036854775808,"destination":"X"})",
       "invalid args `quantity` for command `request_short_locate`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"request_short_locate", R"({"symbol":"A","quantity":1.5,"destination":"X"})",
       "invalid args `quantity` for command `request_short_locate`: invalid type: floating point `1.5`, expected "
       "i64"},
      {"subscribe_quotes", R"({"symbols":"AAPL"})",
       "invalid args `symbols` for command `subscribe_quotes`: invalid type: string \"AAPL\", expected a sequence"},
      {"connect_l2", R"({"symbol":"A"})", "command connect_l2 missing required key depth"},
      {"save_theme", R"({"theme":5})",
       "invalid args `theme` for command `save_theme`: invalid type: integer `5`, "
       "expected a string"},
      {"save_config", "{}", "command save_config missing required key config"},
      {"save_config", R"({"config":{"base_url":"u","username":"","password":"","allow_live":false}})",
       "invalid args `config` for command `save_config`: missing field `account_id`"},
      {"save_config",
       R"({"config":{"base_url":"u","username":"","password":"","account_id":"","allow_live":false,"client_id":2147483648}})",
       "invalid args `config` for command `save_config`: invalid value: integer `2147483648`, expected i32"},
      {"save_config", R"({"config":[]})",
       "invalid args `config` for command `save_config`: invalid type: sequence, expected struct ConfigPayload"},
      {"save_l2_settings",
       R"({"remote":"r","apiKey":"k","protocol":"ws","quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":"h"})",
       "command save_l2_settings missing required key brokerTunnel"},
      {"save_order_settings",
       R"({"settings":{"default_order_type":"limit","default_quantity":null,"default_tif":"DAY","default_price_offset":0}})",
       "invalid args `settings` for command `save_order_settings`: invalid type: null, expected f64"},
      // Secrets of the wrong type are named by kind only.
      {"save_l2_settings",
       R"({"remote":"r","apiKey":918273,"protocol":"ws","quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":"h","brokerTunnel":false})",
       "invalid args `apiKey` for command `save_l2_settings`: invalid type: integer, expected a string"},
      {"save_config",
       R"({"config":{"base_url":"u","username":"","password":["hunter2"],"account_id":"","allow_live":false}})",
       "invalid args `config` for command `save_config`: invalid type: sequence, expected a string"},
      {"save_hotkeys", R"({"hotkeys":[{"key":"F1"}]})",
       "invalid args `hotkeys` for command `save_hotkeys`: missing field `action`"},
  };
  for (const auto& row : rows) {
    // Labels any failure in this row with the command and its argument text.
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    auto a = h.call(row.command, Json::parse(row.args));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, row.error);
  }
  // Nothing ran: no file written, no event sent, no secret stored.
  EXPECT_FALSE(std::filesystem::exists(home.config_file()));
  EXPECT_TRUE(h.shell->events().empty());
  // Counts writes to the in-memory credential store the harness handed to the command handler.
  EXPECT_EQ(h.store.writes(), 0);
}

TEST(Dispatcher, OptionalArgumentsMayBeMissingOrNull) {
  Harness h;
  // The arguments are read; the trading service then answers on its own.
  for (const char* args : {R"({"symbol":"A","fraction":0.5})", R"({"symbol":"A","fraction":1,"price":null})",
                           R"({"symbol":"A","fraction":1,"price":12.5,"extra":true})"}) {
    // Only the absence of argument errors is checked; the call may still fail for other reasons.
    auto a = h.call("close_symbol_position", Json::parse(args));
    EXPECT_EQ(a.error.find("invalid args"), std::string::npos) << a.error;
    EXPECT_EQ(a.error.find("missing required key"), std::string::npos) << a.error;
  }
}

TEST(Dispatcher, CloseWindowClosesTheCallingWindow) {
  Harness h;
  // The third argument names the calling window.
  auto a = h.call("close_window", Json::object(), "main");
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(h.shell->closed("main"));
  // A window the shell does not know gets an answer that is not ok.
  auto gone = h.call("close_window", Json::object(), "nowhere");
  EXPECT_FALSE(gone.ok);
}

}  // namespace
}  // namespace tessiv2::testing
