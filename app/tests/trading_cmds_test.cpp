// The order, account, symbol and short-locate commands through the real dispatcher, on a
// session put in place with a recording stand-in handle.
#include <limits>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "trading_fakes.hpp"

namespace tessiv2::testing {
namespace {

// Builds an account with only its id and paper flag set; a flag of nullopt gives the NOFLAG
// account, which the switch test shows is refused like a live one.
tessiv_core::Account account(std::string id, std::optional<bool> paper) {
  tessiv_core::Account a;
  a.id = std::move(id);
  a.paper_money = paper;
  return a;
}

// A position with no symbol can still carry a position code, placed as the second member of the
// key with the first left empty; this gives POS-7, which the close command finds by its code.
tessiv_core::Position position(std::optional<std::string> symbol, std::optional<double> qty,
                               std::optional<std::string> code = std::nullopt) {
  tessiv_core::Position p;
  p.symbol = std::move(symbol);
  p.quantity = qty;
  if (code) p.position_key = tessiv_core::PositionKey{std::nullopt, code};
  return p;
}

// Only symbol, id, description and the optional attribute map are set; the map is what the borrow
// status in the search results is read from.
tessiv_core::Instrument instrument(std::string symbol, std::string id, std::string description = "",
                                   std::optional<std::map<std::string, std::string>> fields = std::nullopt) {
  tessiv_core::Instrument i;
  i.symbol = std::move(symbol);
  i.id = std::move(id);
  i.description = std::move(description);
  i.additional_fields = std::move(fields);
  return i;
}

// A harness with a trading state and, unless told otherwise, a connected stand-in handle.
struct Trading {
  Harness h;
  // Allocated even for a session that is not connected, so a test can check that its call log
  // stayed empty.
  std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();

  // The flags give three setups used below: connected with state (the default), stale (no handle
  // but the state kept) and none (neither). Trading(true, false) gives a handle without state,
  // which has no current account.
  explicit Trading(bool connected = true, bool with_state = true, config::Tessiv2Config config = {}) : h(config) {
    tessiv_core::AppState st;
    // ACC is both the current account and first in the list. DUP appears twice, paper before live,
    // so a switch to DUP shows which entry counts.
    st.apply(
        BrokerEvent::AccountsUpdated{account("ACC", true),
                                     {account("ACC", true), account("LIVE", false), account("NOFLAG", std::nullopt),
                                      account("DUP", true), account("DUP", false)}});
    // AAPLX comes before AAPL so that a prefix query meets AAPLX first while the exact query still
    // finds AAPL. msft is stored in lower case.
    st.apply(BrokerEvent::InstrumentsUpdated{{instrument("AAPLX", "i-aaplx"), instrument("AAPL", "i-aapl", "Apple"),
                                              instrument("msft", "i-msft", "Microsoft")}});
    // All positions belong to ACC. AAPL appears twice (200, then -50) and only the first is used.
    // TSLA is short, so its closing side is BUY. ZERO and NOQ give the zero-quantity refusals.
    // SMALL and THREE test fractional sizing.
    st.apply(BrokerEvent::PositionsUpdated{
        "ACC",
        {position("AAPL", 200), position("AAPL", -50), position("TSLA", -300), position("ZERO", 0),
         position("NOQ", std::nullopt), position(std::nullopt, 7, "POS-7"), position("SMALL", 0.4),
         position("THREE", 3)}});
    // block_on runs the coroutine to completion before the constructor returns, so every test
    // starts with the session fully in place.
    block_on(seed(*h.state(), connected ? handle : nullptr, with_state ? std::optional(st) : std::nullopt));
  }
  // A session as the connect puts it in place: its stop signal, then its handle.
  static boost::asio::awaitable<void> seed(CombinedState& s, std::shared_ptr<tessiv_core::BrokerHandle> handle,
                                           std::optional<tessiv_core::AppState> st) {
    {
      // Each lock guard lives in its own block and is released before the next lock is taken, so
      // no two state locks are ever held at once.
      auto held = co_await s.broker_session_stop.lock();
      *held = handle ? std::make_shared<std::atomic<bool>>(false) : nullptr;
    }
    {
      auto held = co_await s.broker_handle.lock();
      *held = handle;
    }
    {
      // The connected flag simply follows whether a handle was given.
      auto flag = co_await s.broker_connected.lock();
      *flag = handle != nullptr;
    }
    // The app state is written whether or not there is a handle, which is how the stale setup
    // keeps its state without a session.
    auto held = co_await s.app_state.lock();
    *held = std::move(st);
  }
  std::string last_call() const {
    auto calls = handle->calls();
    return calls.empty() ? std::string("<none>") : calls.back();
  }
};

// Supplying a price makes the order LIMIT and adds a price key; without one it is MARKET with no
// price key. Quantity 100 and DAY are fixed.
Json order_args(std::string symbol, std::string side, std::optional<double> price = std::nullopt) {
  Json a{
      {"symbol", symbol}, {"side", side}, {"orderType", price ? "LIMIT" : "MARKET"}, {"quantity", 100}, {"tif", "DAY"}};
  if (price) a["price"] = *price;
  return a;
}

// Each recorded call reads: symbol, side, type, quantity, price or "-", tif, CLOSING or "-",
// instrument id or "-". An order is marked CLOSING when it opposes the first position for the
// symbol: SELL against AAPL's 200, BUY against TSLA's -300. The position and the instrument are
// matched case-insensitively, but the side must be upper case.
TEST(PlaceOrder, MarksClosingOrdersAndFindsTheInstrument) {
  struct Row {
    Json args;
    std::string call;
  };
  const Row rows[] = {
      {order_args("AAPL", "SELL"), "place_order AAPL SELL MARKET 100 - DAY CLOSING i-aapl"},
      {order_args("AAPL", "BUY", 12.5), "place_order AAPL BUY LIMIT 100 12.5 DAY - i-aapl"},
      {order_args("AAPL", "BUY", 188.57000000000002),
       "place_order AAPL BUY LIMIT 100 188.57 DAY - i-aapl"},  // on the tick
      {order_args("aapl", "SELL"), "place_order aapl SELL MARKET 100 - DAY CLOSING i-aapl"},
      {order_args("AAPL", "sell"), "place_order AAPL sell MARKET 100 - DAY - i-aapl"},
      {order_args("TSLA", "BUY"), "place_order TSLA BUY MARKET 100 - DAY CLOSING -"},
      {order_args("TSLA", "SELL"), "place_order TSLA SELL MARKET 100 - DAY - -"},
      {order_args("ZERO", "SELL"), "place_order ZERO SELL MARKET 100 - DAY - -"},
      {order_args("NOQ", "SELL"), "place_order NOQ SELL MARKET 100 - DAY - -"},
      {order_args("POS-7", "SELL"), "place_order POS-7 SELL MARKET 100 - DAY - -"},  // code only: no closing
      {order_args("MSFT", "SELL"), "place_order MSFT SELL MARKET 100 - DAY - -"},    // stored "msft" differs
  };
  // One session serves every row; the handle answers "OK 1" to each order.
  Trading t;
  for (const auto& row : rows) {
    auto a = t.h.call("place_order", row.args);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, "OK 1");
    EXPECT_EQ(t.last_call(), row.call) << row.args.dump();
  }
}

TEST(PlaceOrder, RefusalsAndBrokerErrors) {
  Trading none(false, false);
  EXPECT_EQ(none.h.call("place_order", order_args("AAPL", "BUY")).error, "Not connected");
  Trading stale(false, true);  // after a disconnect the state is kept, the handle is gone
  EXPECT_EQ(stale.h.call("place_order", order_args("AAPL", "BUY")).error, "Not connected");

  Trading t;
  // The handle's error text comes back behind the "config error: " prefix from the core error's
  // formatting.
  t.handle->reply = tl::unexpected(tessiv_core::Error::config("Failed to place order: rejected"));
  EXPECT_EQ(t.h.call("place_order", order_args("AAPL", "BUY")).error, "config error: Failed to place order: rejected");
}

// As these rows show, the size is the fraction of the first position's quantity, at least 1 and at
// most the held amount. 3×0.5=1.5 goes out as 2, 200×0.001 as 1, 0.4×0.5 as the whole 0.4, 7×0 as
// 1 and 7×2.5 as 7. The symbol is sent upper-cased and the type is LIMIT only when a price is
// given.
TEST(CloseSymbolPosition, SizesSidesAndTypesFollowThePosition) {
  struct Row {
    std::string symbol;
    double fraction;
    std::optional<double> price;
    std::string call;
  };
  const Row rows[] = {
      {"aapl", 1, std::nullopt, "place_order AAPL SELL MARKET 200 - DAY CLOSING i-aapl"},  // first position only
      {"TSLA", 1, std::nullopt, "place_order TSLA BUY MARKET 300 - DAY CLOSING -"},
      {"TSLA", 1, 12.5, "place_order TSLA BUY LIMIT 300 12.5 DAY CLOSING -"},
      {"TSLA", 1, 0.12345, "place_order TSLA BUY LIMIT 300 0.1235 DAY CLOSING -"},  // on the tick
      {"THREE", 0.5, std::nullopt, "place_order THREE SELL MARKET 2 - DAY CLOSING -"},
      {"SMALL", 0.5, std::nullopt, "place_order SMALL SELL MARKET 0.4 - DAY CLOSING -"},
      {"AAPL", 0.25, std::nullopt, "place_order AAPL SELL MARKET 50 - DAY CLOSING i-aapl"},
      {"AAPL", 0.001, std::nullopt, "place_order AAPL SELL MARKET 1 - DAY CLOSING i-aapl"},
      {"pos-7", 0, std::nullopt, "place_order POS-7 SELL MARKET 1 - DAY CLOSING -"},  // by position code
      {"POS-7", 2.5, std::nullopt, "place_order POS-7 SELL MARKET 7 - DAY CLOSING -"},
  };
  Trading t;
  for (const auto& row : rows) {
    Json args{{"symbol", row.symbol}, {"fraction", row.fraction}};
    if (row.price) args["price"] = *row.price;
    auto a = t.h.call("close_symbol_position", args);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(t.last_call(), row.call) << row.symbol << " " << row.fraction;
  }
}

// The refusal text repeats the symbol as it was typed ("zero"), and a position with no quantity
// (NOQ) is refused the same way as one with 0.
TEST(CloseSymbolPosition, Refusals) {
  Trading t;
  EXPECT_EQ(t.h.call("close_symbol_position", Json{{"symbol", "nvda"}, {"fraction", 1}}).error,
            "No position found for nvda");
  EXPECT_EQ(t.h.call("close_symbol_position", Json{{"symbol", "zero"}, {"fraction", 1}}).error,
            "Position for zero has zero quantity");
  EXPECT_EQ(t.h.call("close_symbol_position", Json{{"symbol", "NOQ"}, {"fraction", 1}}).error,
            "Position for NOQ has zero quantity");
  Trading stale(false, true);  // the position checks come before the handle
  EXPECT_EQ(stale.h.call("close_symbol_position", Json{{"symbol", "nvda"}, {"fraction", 1}}).error,
            "No position found for nvda");
  EXPECT_EQ(stale.h.call("close_symbol_position", Json{{"symbol", "AAPL"}, {"fraction", 1}}).error, "Not connected");
  // A handle without state finds no position to close and answers "Not connected"; nothing reaches
  // the handle.
  Trading none(true, false);
  EXPECT_EQ(none.h.call("close_symbol_position", Json{{"symbol", "AAPL"}, {"fraction", 1}}).error, "Not connected");
  EXPECT_TRUE(none.handle->calls().empty());
}

// Mend: a positive price below half the smallest tick would go out as 0, which a broker takes as
// any price; it is refused before the broker hears of it. From half a tick up it goes out on the
// tick, and a price of 0 or less, given as such, is the broker's to judge.
TEST(OrderPrices, APriceThatRoundsToZeroIsNeverSent) {
  struct Row {
    std::string command;
    Json args;
    std::string call;   // what reaches the adapter; empty: refused
    std::string error;  // the refusal
  };
  // The message states the typed price 0.00004 against a tick of 0.0001; 0.00005 is half a tick
  // and goes out as 0.0001.
  const std::string below = "Order not sent: price 0.00004 is below the smallest tick 0.0001";
  auto close_at = [](double price) { return Json{{"symbol", "AAPL"}, {"fraction", 1}, {"price", price}}; };
  const Row rows[] = {
      {"place_order", order_args("AAPL", "SELL", 0.00004), "", below},
      {"place_order", order_args("AAPL", "BUY", 0.00004), "", below},
      {"close_symbol_position", close_at(0.00004), "", below},
      {"place_order", order_args("AAPL", "SELL", 0.00005), "place_order AAPL SELL LIMIT 100 0.0001 DAY CLOSING i-aapl",
       ""},
      {"close_symbol_position", close_at(0.00005), "place_order AAPL SELL LIMIT 200 0.0001 DAY CLOSING i-aapl", ""},
      {"place_order", order_args("AAPL", "SELL", 0.0), "place_order AAPL SELL LIMIT 100 0 DAY CLOSING i-aapl", ""},
      {"place_order", order_args("AAPL", "BUY", -1.0), "place_order AAPL BUY LIMIT 100 -1 DAY - i-aapl", ""},
  };
  for (const auto& row : rows) {
    // A fresh session for each row keeps the empty-log check limited to that row's command.
    Trading t;
    auto a = t.h.call(row.command, row.args);
    if (row.call.empty()) {
      EXPECT_EQ(a.error, row.error) << row.args.dump();
      EXPECT_TRUE(t.handle->calls().empty()) << row.args.dump() << " reached the adapter";
    } else {
      ASSERT_TRUE(a.ok) << row.args.dump() << ": " << a.error;
      EXPECT_EQ(t.last_call(), row.call) << row.args.dump();
    }
  }
}

// cancel_order adds the current account ACC from the state. close_position passes the code and the
// symbol as typed, with no account in the recorded call.
TEST(CancelAndClosePosition, PassThroughWithTheCurrentAccount) {
  Trading t;
  auto a = t.h.call("cancel_order", Json{{"orderChainId", "CH-9"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(t.last_call(), "cancel_order ACC CH-9");
  a = t.h.call("close_position", Json{{"positionCode", "P-1"}, {"symbol", "aapl"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(t.last_call(), "close_position P-1 aapl");

  EXPECT_EQ(Trading(false, false).h.call("cancel_order", Json{{"orderChainId", "X"}}).error, "Not connected");
  // With a handle but no state there is no current account, so the cancel is refused before the
  // broker is asked.
  EXPECT_EQ(Trading(true, false).h.call("cancel_order", Json{{"orderChainId", "X"}}).error, "No account ID available");
  EXPECT_EQ(Trading(false, false).h.call("close_position", Json{{"positionCode", "P"}, {"symbol", "S"}}).error,
            "Not connected");
}

// A broker call that dies on its blocking thread is answered, not lost.
class ThrowingHandle : public FakeHandle {
 public:
  // Throws from the call the dispatcher runs as a blocking task, instead of returning an error
  // result.
  Result<std::string> cancel_order(const std::string&, const std::string&) override {
    throw std::runtime_error("socket exploded");
  }
};

TEST(BrokerCommands, AFailedBlockingTaskIsAnswered) {
  Trading t;
  auto throwing = std::make_shared<ThrowingHandle>();
  // Reseeding replaces the stop signal, handle and flag while keeping a copy of the current app
  // state, so only the handle changes.
  block_on(Trading::seed(*t.h.state(), throwing, block_on(copy_of(t.h.state()->app_state))));
  // The exception's message comes back behind the "Task join error: " prefix rather than escaping
  // the dispatcher.
  EXPECT_EQ(t.h.call("cancel_order", Json{{"orderChainId", "X"}}).error, "Task join error: socket exploded");
}

// Only accounts known as paper pass without allow_live: NOFLAG and UNKNOWN (absent from the list)
// are blocked like LIVE. The live check comes before the connection check, so a disconnected LIVE
// switch is blocked, and it reports "Not connected" only once live accounts are allowed.
TEST(SwitchAccount, LiveAccountsNeedPermission) {
  struct Row {
    bool allow_live;
    bool connected;
    std::string account;
    std::string error;  // empty: switched
  };
  const std::string blocked = " is a live account (enable Allow Live Accounts in config)";
  const Row rows[] = {
      {false, true, "ACC", ""},
      {false, true, "LIVE", "Blocked: LIVE" + blocked},
      {false, true, "NOFLAG", "Blocked: NOFLAG" + blocked},
      {false, true, "UNKNOWN", "Blocked: UNKNOWN" + blocked},
      {false, true, "DUP", ""},  // the first of two accounts with one id counts
      {false, false, "LIVE", "Blocked: LIVE" + blocked},
      {true, true, "LIVE", ""},
      {true, true, "UNKNOWN", ""},
      {true, false, "LIVE", "Not connected"},
  };
  for (const auto& row : rows) {
    config::Tessiv2Config config;
    config.account.allow_live = row.allow_live;
    Trading t(row.connected, true, config);
    auto a = t.h.call("switch_account", Json{{"accountId", row.account}});
    if (row.error.empty()) {
      ASSERT_TRUE(a.ok) << row.account << ": " << a.error;
      // front() is used because the refresh after a switch may add further calls to the log.
      EXPECT_EQ(t.handle->calls().front(), "switch_account " + row.account);
      // The status first, then the refresh's state.
      EXPECT_EQ(t.h.event_names(), (std::vector<std::string>{"connection-status", "state-update"}));
      // The payload names the new account and the status "Connected" before the refresh's state
      // update.
      EXPECT_EQ(t.h.shell->events()[0].payload_json,
                R"({"connected":true,"account":")" + row.account + R"(","status":"Connected"})");
    } else {
      EXPECT_EQ(a.error, row.error) << row.account;
      EXPECT_TRUE(t.handle->calls().empty());
      EXPECT_TRUE(t.h.shell->events().empty());
    }
  }
  Trading t;
  // Switch failures come from the handle's outcome field; the error gets the "Switch failed: "
  // prefix and no event reaches the page.
  t.handle->outcome = tl::unexpected(tessiv_core::Error::http("HTTP 500 from x: no"));
  EXPECT_EQ(t.h.call("switch_account", Json{{"accountId", "ACC"}}).error,
            "Switch failed: HTTP error: HTTP 500 from x: no");
  EXPECT_TRUE(t.h.shell->events().empty());
}

TEST(GetTradingState, AnswersSortedKeysBeforeAndAfterASession) {
  Trading none(false, false);
  auto a = none.h.call("get_trading_state");
  ASSERT_TRUE(a.ok);
  // Without a session every field is null or false, and dump() shows the keys in sorted order.
  EXPECT_EQ(a.value.dump(), R"({"account":null,"connected":false,"state":null})");

  Trading t;
  a = t.h.call("get_trading_state");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["account"], "ACC");
  EXPECT_EQ(a.value["connected"], true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.value["state"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"accounts", "connected", "current_account", "instruments", "metrics",
                                            "orders", "positions", "prices", "short_locate_requests", "status"}));
  std::vector<std::string> account_keys;
  for (const auto& [k, v] : a.value["state"]["current_account"].items()) account_keys.push_back(k);
  // The current account's keys are checked only for order, since their set depends on the account
  // type.
  EXPECT_TRUE(std::is_sorted(account_keys.begin(), account_keys.end()));

  // After a disconnect, connected is false but the kept state is still returned as an object.
  Trading stale(false, true);
  a = stale.h.call("get_trading_state");
  EXPECT_EQ(a.value["connected"], false);
  EXPECT_TRUE(a.value["state"].is_object());
}

TEST(SearchSymbol, CacheThenBrokerThenInstrument) {
  Trading t;
  auto ask = [&](const std::string& q) { return t.h.call("search_symbol", Json{{"query", q}}); };
  // Cache: exact match wins over an earlier prefix, prefix by the upper-cased symbol.
  EXPECT_EQ(ask("aapl").value.dump(), R"({"borrow_status":null,"description":"Apple","symbol":"AAPL"})");
  EXPECT_EQ(ask("aa").value["symbol"], "AAPLX");
  EXPECT_EQ(ask("MS").value["symbol"], "msft");
  // An empty query is a prefix of every symbol, so it returns the first cached instrument, AAPLX.
  EXPECT_EQ(ask("").value["symbol"], "AAPLX");
  EXPECT_TRUE(t.handle->calls().empty());

  // Broker search: the exact hit, else the first.
  tessiv_core::SymbolSuggest a{"1", "NVDA", "Nvidia", "STOCK"}, b{"2", "NVDL", "Leveraged", "ETF"};
  // Suggestions come in the order NVDL, NVDA. "nvda" still picks NVDA as the exact hit, while "nv"
  // has none and takes the first, NVDL. The query goes to the broker upper-cased.
  t.handle->suggestions = std::vector<tessiv_core::SymbolSuggest>{b, a};
  EXPECT_EQ(ask("nvda").value.dump(), R"({"borrow_status":null,"description":"Nvidia","symbol":"NVDA"})");
  EXPECT_EQ(ask("nv").value["symbol"], "NVDL");
  EXPECT_EQ(t.last_call(), "search_symbol NV");

  // Then the instrument lookup, with the borrow status.
  t.handle->suggestions = tl::unexpected(tessiv_core::Error::http("down"));
  // With the suggest search failing, the query falls through to the instrument lookup. " gme" is
  // upper-cased but not trimmed, hence the two spaces in the recorded call.
  t.handle->instrument =
      instrument("GME", "i-gme", "GameStop", std::map<std::string, std::string>{{"X_EASY_TO_BORROW", "true"}});
  EXPECT_EQ(ask(" gme").value.dump(), R"({"borrow_status":"ETB","description":"GameStop","symbol":"GME"})");
  EXPECT_EQ(t.last_call(), "get_instrument_info  GME");
  t.handle->instrument = tl::unexpected(tessiv_core::Error::http("none"));
  // When every source fails, the answer is a successful null, not an error.
  EXPECT_EQ(ask("ZZZ").value, Json(nullptr));

  Trading stale(false, true);
  // The cache is read without a handle, so a stale session still finds AAPL; only the broker
  // search needs the connection.
  EXPECT_EQ(stale.h.call("search_symbol", Json{{"query", "aapl"}}).value["symbol"], "AAPL");
  EXPECT_EQ(stale.h.call("search_symbol", Json{{"query", "nvda"}}).error, "Not connected");
}

// As these rows show, an upper-case key containing EASY_TO_BORROW decides the status: a value of
// exactly "true" gives ETB and any other value gives HTB. A lower-case key or no attribute map
// gives null.
TEST(SearchSymbol, BorrowStatusFromTheInstrumentsAttributes) {
  struct Row {
    std::optional<std::map<std::string, std::string>> fields;
    Json status;
  };
  const Row rows[] = {
      {std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}}, "ETB"},
      {std::map<std::string, std::string>{{"EASY_TO_BORROW", "True"}}, "HTB"},
      {std::map<std::string, std::string>{{"IS_EASY_TO_BORROW_NOW", "true"}}, "ETB"},
      {std::map<std::string, std::string>{{"easy_to_borrow", "true"}}, nullptr},
      {std::nullopt, nullptr},
  };
  for (const auto& row : rows) {
    Trading t;
    t.handle->instrument = instrument("QQQ", "i-q", "", row.fields);
    EXPECT_EQ(t.h.call("search_symbol", Json{{"query", "QQQ"}}).value["borrow_status"], row.status);
  }
}

TEST(Quotes, SubscribeAndConnectSymbol) {
  Trading t;
  // Symbols are passed on as typed, and an empty list still makes the call.
  ASSERT_TRUE(t.h.call("subscribe_quotes", Json{{"symbols", Json::array({"aapl", "MSFT"})}}).ok);
  EXPECT_EQ(t.last_call(), "subscribe_quotes aapl MSFT");
  ASSERT_TRUE(t.h.call("subscribe_quotes", Json{{"symbols", Json::array()}}).ok);
  EXPECT_EQ(t.last_call(), "subscribe_quotes");
  // Quote subscriptions read the handle's outcome field; a failure gets the "Subscribe failed: "
  // prefix.
  t.handle->outcome = tl::unexpected(tessiv_core::Error::http("nope"));
  EXPECT_EQ(t.h.call("subscribe_quotes", Json{{"symbols", Json::array({"A"})}}).error,
            "Subscribe failed: HTTP error: nope");

  // connect_symbol: the feed first, then the broker's quotes; a refused subscription is no error.
  auto a = t.h.call("connect_symbol", Json{{"symbol", "  msft "}});
  // The symbol is trimmed and upper-cased, then goes to the market feed and then to the broker
  // subscription.
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(t.h.market->symbols(), std::vector<std::string>{"MSFT"});
  EXPECT_EQ(t.last_call(), "subscribe_quotes MSFT");
  EXPECT_EQ(t.h.call("connect_symbol", Json{{"symbol", "   "}}).error, "Symbol cannot be empty");
  // A failure from the feed is returned as its own text, and the broker is not asked: the last
  // call is still the earlier MSFT subscription.
  t.h.market->fail_with("API key is required for quic-tunnel mode");
  EXPECT_EQ(t.h.call("connect_symbol", Json{{"symbol", "X"}}).error, "API key is required for quic-tunnel mode");
  EXPECT_EQ(t.last_call(), "subscribe_quotes MSFT");

  Trading none(false, false);
  EXPECT_EQ(none.h.call("subscribe_quotes", Json{{"symbols", Json::array({"A"})}}).error, "Not connected");
  // Without a session connect_symbol still succeeds, using the feed alone.
  EXPECT_TRUE(none.h.call("connect_symbol", Json{{"symbol", "aapl"}}).ok);
  EXPECT_EQ(none.h.market->symbols(), std::vector<std::string>{"AAPL"});
}

TEST(ShortLocate, RequestsPassThroughAndDestinationsComeFromTheState) {
  Trading none(false, false);
  // With no state there are no destinations, and the answer is an empty array rather than an
  // error.
  EXPECT_EQ(none.h.call("get_short_locate_destinations").value, Json::array());
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"request_short_locate", Json{{"symbol", "gme"}, {"quantity", 100}, {"destination", "LOCA"}}},
           {"accept_short_locate", Json{{"locateId", "L1"}}},
           {"decline_short_locate", Json{{"locateId", "L1"}}}}) {
    EXPECT_EQ(none.h.call(cmd, args).error, "Not connected") << cmd;
  }

  Trading t;
  // The destinations are written straight into the state; the answer keeps their order, LOCB
  // before LOCA, unsorted.
  block_on([](CombinedState& s) -> boost::asio::awaitable<void> {
    auto st = co_await s.app_state.lock();
    (*st)->apply(BrokerEvent::ShortLocateDestinations{{"LOCB", "LOCA"}});
  }(*t.h.state()));
  EXPECT_EQ(t.h.call("get_short_locate_destinations").value, Json::parse(R"(["LOCB","LOCA"])"));
  ASSERT_TRUE(t.h.call("request_short_locate", Json{{"symbol", " gme"}, {"quantity", 100}, {"destination", "x"}}).ok);
  // The symbol is upper-cased but not trimmed, hence two spaces before GME.
  EXPECT_EQ(t.last_call(), "request_short_locate  GME 100 x");
  // The quantity is any signed 64-bit integer, passed on for the broker to judge; only what is not
  // such an integer is refused by the argument decoding.
  for (const auto& [quantity, passed] : std::vector<std::pair<Json, std::string>>{
           {Json(-5), "-5"},
           {Json(0), "0"},
           {Json(std::int64_t{4'294'967'296}), "4294967296"},
           {Json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
           {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"}}) {
    auto a = t.h.call("request_short_locate", Json{{"symbol", "GME"}, {"quantity", quantity}, {"destination", "x"}});
    ASSERT_TRUE(a.ok) << quantity << ": " << a.error;
    EXPECT_EQ(t.last_call(), "request_short_locate GME " + passed + " x");
  }
  // Counting the calls first lets the later check prove that none of the refused quantities
  // reached the handle.
  const auto calls = t.handle->calls().size();
  // 9223372036854775808 is one above the signed 64-bit maximum, so it is refused together with a
  // fraction and a string.
  for (const Json& quantity : {Json(std::uint64_t{9'223'372'036'854'775'808u}), Json(1.5), Json("100")}) {
    auto a = t.h.call("request_short_locate", Json{{"symbol", "GME"}, {"quantity", quantity}, {"destination", "x"}});
    EXPECT_FALSE(a.ok) << quantity;
    EXPECT_NE(a.error.find("quantity"), std::string::npos) << a.error;
  }
  EXPECT_EQ(t.handle->calls().size(), calls);
  ASSERT_TRUE(t.h.call("accept_short_locate", Json{{"locateId", "L1"}}).ok);
  EXPECT_EQ(t.last_call(), "accept_short_locate L1");
  ASSERT_TRUE(t.h.call("decline_short_locate", Json{{"locateId", "L2"}}).ok);
  EXPECT_EQ(t.last_call(), "decline_short_locate L2");

  // A session without short locates answers the core error's own text.
  t.handle->outcome = tl::unexpected(tessiv_core::Error::http("Short locate not supported"));
  EXPECT_EQ(t.h.call("accept_short_locate", Json{{"locateId", "L1"}}).error, "HTTP error: Short locate not supported");
}

}  // namespace
}  // namespace tessiv2::testing
