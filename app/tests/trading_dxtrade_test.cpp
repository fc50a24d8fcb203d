// The trading commands through the real dispatcher and the real DXtrade adapter, against the test
// DXtrade platform over TLS: what the platform receives, what the page hears, what the order log
// keeps.
#include <nlohmann/json.hpp>

#include "dxtrade_fixture.hpp"
#include "harness.hpp"
#include "trading_session.hpp"
#include "order_db.hpp"

namespace tessiv2::testing {
namespace {

using namespace std::chrono_literals;
namespace tk = testkit::dxtrade;
using Events = std::vector<platform::shell::MemoryShell::Event>;

std::string frame(const std::string& json) { return tk::atmosphere_message(json); }

// Accounts 4711 and 4712 (paper) and 4713 (live); 4711 current.
std::string accounts_frame() {
  return frame(R"({"type":"ACCOUNTS","body":{"currentAccount":)" + dxtest::account_json("4711", true) +
               R"(,"availableAccounts":[)" + dxtest::account_json("4711", true) + "," +
               dxtest::account_json("4712", true) + "," + dxtest::account_json("4713", false) + "]}}");
}

std::string order_frame(const std::string& version, const std::string& status, bool final) {
  return frame(R"({"type":"ORDERS","accountId":4711,"body":[{"account":"4711","orderId":"9001",)"
               R"("orderChainId":"9001","version":)" +
               version + R"(,"instrument":"AAPL","side":"SELL","type":"LIMIT","status":")" + status +
               R"(","finalStatus":)" + (final ? "true" : "false") +
               R"(,"quantity":50,"limitPrice":151.25,"tif":"GTC"}]})");
}

struct DxSession {
  ScratchHome home;
  testkit::tls::TestCa ca = testkit::tls::TestCa::make();
  std::unique_ptr<tk::Platform> platform;
  std::unique_ptr<Harness> h;

  explicit DxSession(tk::PlatformOptions o = {}) {
    if (!o.market) {  // a simulated market opens the push stream with its own accounts and lists
      o.accounts = {"4711", "4712"};
      o.push_scripts = {{true, {tk::PushStep::frame(accounts_frame() + dxtest::metrics_message("4711", 25000.5))}}};
    }
    platform = std::make_unique<tk::Platform>(std::move(o), ca);
    config::Tessiv2Config c;
    c.broker.broker_type = tessiv_core::BrokerType::DxTrade;
    c.broker.base_url = platform->base_url();
    h = std::make_unique<Harness>(c);
    h->store.put("tessiv", "username", "trader");
    h->store.put("tessiv", "password", "s3cret");
    tessiv_core::dxtrade::ConnectOptions opts;
    opts.credentials = &h->store;
    opts.ca_file = ca.ca().cert.string();
    opts.push.collect_read_timeout = 300ms;
    opts.push.collect_window = 3s;
    opts.push.window_after_accounts = 150ms;
    opts.push.stream_read_timeout = 100ms;
    opts.push.open_timeout = 10s;
    opts.switch_pause = 5ms;
    opts.http_total_timeout = 20s;
    h->state()->broker_connector = [opts](const tessiv_core::Config& config) {
      return tessiv_core::dxtrade::connect(config, opts);
    };
  }

  // Sends a frame on the live push connection.
  void push(const std::string& text) { platform->push(platform->push_connections() - 1, text); }

  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           const std::function<bool(const nlohmann::json&)>& match,
                                           std::size_t skip = 0) {
    return tessiv2::testing::wait_event(*h, name, match, skip);
  }
  std::size_t event_count() const { return h->shell->events().size(); }
  // The payload of the last "connection-status" (a state update of the ending session may follow it).
  std::string last_status() const {
    std::string last;
    for (const auto& e : h->shell->events()) {
      if (e.name == "connection-status") last = e.payload_json;
    }
    return last;
  }

  std::optional<tessiv_core::AppState> state() { return block_on(copy_of(h->state()->app_state)); }
  std::optional<order_logger::OrderLogger::EndWatch> log_end() { return order_log_end(*h); }
  // Disconnects and waits until the order log has written its queue and the push stream is closed.
  void disconnect() {
    const auto end = log_end();
    const auto live = platform->push_connections() - 1;
    EXPECT_TRUE(h->call("disconnect_broker").ok);
    if (end) {
      EXPECT_TRUE(end->wait(30s));
    }
    EXPECT_TRUE(platform->wait_push_close(live, 30s)) << "the push stream outlived the session";
  }
  std::vector<tk::RecordedRequest> wait_requests(const std::string& method, const std::string& path, std::size_t n) {
    EXPECT_TRUE(platform->wait_requests(method, path, n, 30s)) << method << " " << path;
    return platform->requests(method, path);
  }
};

TEST(DxTradeTrading, ConnectTradeCancelCloseAndLogOrders) {
  tk::PlatformOptions o;
  tk::Reply accepted;
  accepted.body = R"({"orderId":"9001"})";
  tk::Reply refused;
  refused.status = 422;
  refused.body = R"({"errorCode":"INSUFFICIENT_FUNDS"})";
  o.replies["POST /api/orders/single"] = {accepted, accepted, refused};
  DxSession s(std::move(o));

  auto a = s.h->call("connect_broker");
  ASSERT_TRUE(a.ok) << a.error;
  auto events = s.h->shell->events();
  ASSERT_EQ(s.h->event_names(), (std::vector<std::string>{"connection-status", "state-update", "state-update"}));
  EXPECT_EQ(events[0].payload_json, R"({"connected":true,"account":"4711","status":"dxTrade: Connected"})");
  auto initial = nlohmann::json::parse(events[1].payload_json)["state"];
  EXPECT_EQ(initial["current_account"]["id"], "4711");
  EXPECT_EQ(initial["accounts"].size(), 3u);
  EXPECT_EQ(initial["metrics"]["equity"], 25000.5);
  EXPECT_EQ(initial["status"], "Connected");
  // The refresh asked for today's order history.
  ASSERT_EQ(s.wait_requests("POST", "/api/orders/historyToOrders", 1).size(), 1u);

  // An instrument and a position arrive on the push stream and reach the page.
  s.push(frame(R"({"type":"INSTRUMENTS","body":[{"id":265598,"symbol":"AAPL","description":"Apple Inc."}]})") +
         frame(R"({"type":"POSITIONS","accountId":4711,"body":[{"accountId":"4711","positionKey":)"
               R"({"instrumentId":265598,"positionCode":"P-AAPL"},"symbol":"AAPL","quantity":200,"costBasis":150}]})"));
  ASSERT_TRUE(s.wait_event("state-update", [](const auto& p) { return p["state"]["positions"].size() == 1; }));

  // A sell of a held symbol goes out as a closing order on the instrument, symbol as typed.
  a = s.h->call("place_order", Json{{"symbol", "aapl"},
                                    {"side", "SELL"},
                                    {"orderType", "LIMIT"},
                                    {"quantity", 50},
                                    {"price", 151.25},
                                    {"tif", "GTC"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, R"({"orderId":"9001"})");
  auto placed = s.wait_requests("POST", "/api/orders/single", 1);
  auto body = nlohmann::json::parse(placed.at(0).body);
  EXPECT_TRUE(body["requestId"].get<std::string>().starts_with("gwt-uid-")) << body;
  body.erase("requestId");
  EXPECT_EQ(body, nlohmann::json::parse(R"({"accountId":"4711","directExchange":false,"legs":[{"instrumentId":265598,
    "positionEffect":"CLOSING","ratioQuantity":1,"symbol":"aapl"}],"limitPrice":151.25,"orderSide":"SELL",
    "orderType":"LIMIT","quantity":-50,"timeInForce":"GTC"})"));
  // The pre-check carried the same order first.
  auto checked = s.wait_requests("POST", "/api/prospectiveMetrics/orders/single", 1);
  EXPECT_EQ(checked.at(0).body, placed.at(0).body);

  // The platform reports the order: the page sees it working.
  std::size_t mark = s.event_count();
  s.push(order_frame("1", "WORKING", false));
  auto working = s.wait_event(
      "state-update", [](const auto& p) { return p["state"]["orders"].size() == 1; }, mark);
  ASSERT_TRUE(working);
  EXPECT_EQ((*working)["state"]["orders"][0]["status"], "WORKING");

  // Cancel by chain id in the current account; the platform's report lands as the new state.
  a = s.h->call("cancel_order", Json{{"orderChainId", "9001"}});
  ASSERT_TRUE(a.ok) << a.error;
  auto cancels = s.wait_requests("DELETE", "/api/orders/cancel", 1);
  EXPECT_EQ(cancels.at(0).query, "accountId=4711&orderChainId=9001");
  mark = s.event_count();
  s.push(order_frame("2", "CANCELED", true));
  ASSERT_TRUE(s.wait_event(
      "state-update", [](const auto& p) { return p["state"]["orders"][0]["status"] == "CANCELED"; }, mark));

  // Close half of the position at market: 100 sold, closing, for the day, no price.
  a = s.h->call("close_symbol_position", Json{{"symbol", "aapl"}, {"fraction", 0.5}, {"price", nullptr}});
  ASSERT_TRUE(a.ok) << a.error;
  placed = s.wait_requests("POST", "/api/orders/single", 2);
  body = nlohmann::json::parse(placed.at(1).body);
  EXPECT_EQ(body["legs"][0]["symbol"], "AAPL");
  EXPECT_EQ(body["legs"][0]["positionEffect"], "CLOSING");
  EXPECT_EQ(body["orderType"], "MARKET");
  EXPECT_EQ(body["quantity"], -100);
  EXPECT_EQ(body["timeInForce"], "DAY");
  EXPECT_FALSE(body.contains("limitPrice"));

  // Close by position code.
  a = s.h->call("close_position", Json{{"positionCode", "P-AAPL"}, {"symbol", "AAPL"}});
  ASSERT_TRUE(a.ok) << a.error;
  auto closes = s.wait_requests("POST", "/api/positions/close", 1);
  body = nlohmann::json::parse(closes.at(0).body);
  EXPECT_EQ(body["positionKey"],
            nlohmann::json::parse(R"({"accountId":"4711","positionCode":"P-AAPL","symbol":"AAPL"})"));

  // The platform's refusal comes back as the error's own text.
  a = s.h->call("place_order", Json{{"symbol", "AAPL"},
                                    {"side", "BUY"},
                                    {"orderType", "MARKET"},
                                    {"quantity", 1},
                                    {"price", nullptr},
                                    {"tif", "DAY"}});
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.error.starts_with("HTTP error: ")) << a.error;
  EXPECT_NE(a.error.find("422"), std::string::npos) << a.error;

  s.disconnect();
  EXPECT_EQ(s.last_status(), R"({"connected":false,"account":null,"status":"Disconnected"})");
  EXPECT_EQ(
      s.h->call("place_order",
                Json{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1}, {"tif", "DAY"}})
          .error,
      "Not connected");
  OrderDb db(*config::config_dir() / "orders.db");
  EXPECT_EQ(db.rows("SELECT account_id, order_id, version, status, final_status, tif FROM orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"4711", "9001", "1", "WORKING", "0", "GTC"},
                                                   {"4711", "9001", "2", "CANCELED", "1", "GTC"}}));
}

TEST(DxTradeTrading, ShortLocatesAndAccountSwitch) {
  tk::PlatformOptions o;
  tk::Reply failing;
  failing.status = 503;
  failing.body = "locate desk closed";
  o.replies["POST /api/shortlocate/decline"] = {failing};
  DxSession s(std::move(o));
  EXPECT_EQ(s.h->call("get_short_locate_destinations").value, Json::array());
  ASSERT_TRUE(s.h->call("connect_broker").ok);

  // Destinations are announced to the page and kept for the locate window.
  // (The figures behind them mark the moment the destinations are folded in: events are handled
  // in frame order.)
  std::size_t mark = s.event_count();
  s.push(frame(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["LOCA","LOCB"]}})") +
         dxtest::metrics_message("4711", 25001.5));
  auto dest = s.wait_event(
      "short-locate-destinations", [](const auto&) { return true; }, mark);
  ASSERT_TRUE(dest);
  EXPECT_EQ(*dest, nlohmann::json::parse(R"(["LOCA","LOCB"])"));
  ASSERT_TRUE(s.wait_event(
      "state-update", [](const auto& p) { return p["state"]["metrics"]["equity"] == 25001.5; }, mark));
  EXPECT_EQ(s.h->call("get_short_locate_destinations").value, Json::parse(R"(["LOCA","LOCB"])"));

  // A request goes out upper-cased for the current account.
  auto a = s.h->call("request_short_locate", Json{{"symbol", "gme"}, {"quantity", 100}, {"destination", "LOCA"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, Json(nullptr));
  EXPECT_EQ(s.wait_requests("POST", "/api/shortlocate/issue", 1).at(0).query, "accountId=4711&symbol=GME&quantity=100");

  // The platform's quote reaches the page as an update, then in the state.
  mark = s.event_count();
  s.push(frame(R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":17,"state":"LOCATE_OFFER_RECEIVED","symbol":"GME",)"
               R"("provider":"LOCA","requestedQuantity":100,"offerQuantity":100,"offerPrice":0.02,"totalPrice":2.5,)"
               R"("createdTime":1000}]})"));
  auto quoted = s.wait_event(
      "short-locate-update", [](const auto& p) { return p["status"] == "QUOTED"; }, mark);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, nlohmann::json::parse(R"({"id":"17","symbol":"GME","requestedQuantity":100,"destination":"LOCA",
    "status":"QUOTED","quote":{"availableQuantity":100,"ratePerShare":0.02,"totalCost":2.5,"expiresAt":""},
    "createdAt":"1970-01-01T00:00:01Z"})"));
  ASSERT_TRUE(s.wait_event(
      "state-update", [](const auto& p) { return p["state"]["short_locate_requests"].size() == 1; }, mark));

  a = s.h->call("accept_short_locate", Json{{"locateId", "17"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(s.wait_requests("POST", "/api/shortlocate/accept", 1).at(0).query, "accountId=4711&shortLocateOrderId=17");
  // A refusal of the platform is the error's text, nothing put before it.
  a = s.h->call("decline_short_locate", Json{{"locateId", "17"}});
  EXPECT_TRUE(a.error.starts_with("HTTP error: Short locate decline failed: ")) << a.error;
  EXPECT_EQ(s.wait_requests("POST", "/api/shortlocate/decline", 1).at(0).query, "accountId=4711&locateId=17");

  // A live account is refused before the platform hears of it; a paper account is switched.
  a = s.h->call("switch_account", Json{{"accountId", "4713"}});
  EXPECT_EQ(a.error, "Blocked: 4713 is a live account (enable Allow Live Accounts in config)");
  mark = s.event_count();
  a = s.h->call("switch_account", Json{{"accountId", "4712"}});
  ASSERT_TRUE(a.ok) << a.error;
  auto switches = s.platform->requests("POST", "/api/accounts/switch");
  EXPECT_EQ(switches.back().query, "accountId=4712");
  const auto all = s.h->shell->events();
  const Events after(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0].payload_json, R"({"connected":true,"account":"4712","status":"Connected"})");
  EXPECT_EQ(after[1].name, "state-update");  // the refresh that follows
  // Later requests name the new account.
  ASSERT_TRUE(s.h->call("request_short_locate", Json{{"symbol", "GME"}, {"quantity", 5}, {"destination", "LOCA"}}).ok);
  EXPECT_EQ(s.wait_requests("POST", "/api/shortlocate/issue", 2).at(1).query, "accountId=4712&symbol=GME&quantity=5");

  // A switch the platform refuses is "Switch failed: ..." and tells the page nothing.
  block_on([](CombinedState& st) -> boost::asio::awaitable<void> {
    auto cfg = co_await st.config.lock();
    cfg->account.allow_live = true;
  }(*s.h->state()));
  mark = s.event_count();
  a = s.h->call("switch_account", Json{{"accountId", "4799"}});
  EXPECT_TRUE(a.error.starts_with("Switch failed: ")) << a.error;
  EXPECT_EQ(s.event_count(), mark);

  s.disconnect();
  // The state is kept after the disconnect; the destinations with it.
  EXPECT_EQ(s.h->call("get_short_locate_destinations").value, Json::parse(R"(["LOCA","LOCB"])"));
  auto st = s.h->call("get_trading_state");
  EXPECT_EQ(st.value["connected"], false);
  EXPECT_EQ(st.value["state"]["short_locate_requests"].size(), 1u);
}

// Mend: an order the platform already had at connect comes in the initial state and not again (a
// DXtrade handle's fetches are empty); it is shown, so it is logged.
TEST(DxTradeTrading, OrdersThePlatformHadAtConnectAreLogged) {
  tk::PlatformOptions o;
  auto market = tk::parse_market(R"({"currentAccount": "4711",
    "instruments": [{"id": 1001, "symbol": "AAPL", "price": 190.25}],
    "accounts": [{"id": "4711", "orders": [{"symbol": "AAPL", "side": "BUY", "type": "LIMIT", "quantity": 10,
                                            "limitPrice": 180, "tif": "DAY"}]}]})");
  ASSERT_TRUE(market) << market.error();
  o.market = std::move(*market);
  DxSession s(std::move(o));
  auto a = s.h->call("connect_broker");
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(s.state()->orders().size(), 1u);
  EXPECT_EQ(s.state()->orders()[0].status, "WORKING");
  const auto end = s.log_end();
  ASSERT_TRUE(end);
  ASSERT_TRUE(s.h->call("disconnect_broker").ok);
  ASSERT_TRUE(end->wait(30s));
  OrderDb db(*config::config_dir() / "orders.db");
  EXPECT_EQ(db.rows("SELECT account_id, instrument, side, status FROM orders"),
            (std::vector<std::vector<std::string>>{{"4711", "AAPL", "BUY", "WORKING"}}));
}

}  // namespace
}  // namespace tessiv2::testing
