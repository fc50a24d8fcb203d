// The trading commands through the real dispatcher and the real Interactive Brokers adapter,
// against the test TWS: what TWS receives, what the page hears, what the order log keeps.
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "harness.hpp"
#include "trading_session.hpp"
#include "ibkr_fixture.hpp"
#include "order_db.hpp"

namespace tessiv2::testing {
namespace {

using namespace std::chrono_literals;
namespace tk = testkit::tws;
using Events = std::vector<platform::shell::MemoryShell::Event>;

struct TwsSession {
  ScratchHome home;
  std::unique_ptr<tk::FakeTws> tws;
  std::unique_ptr<Harness> h;

  explicit TwsSession(tk::Options o) {
    tws = std::make_unique<tk::FakeTws>(std::move(o));
    config::Tessiv2Config c;
    c.broker.broker_type = tessiv_core::BrokerType::Ibkr;
    c.broker.gateway_address = tws->address();
    h = std::make_unique<Harness>(c);
    h->state()->broker_connector = [](const tessiv_core::Config& config) {
      return tessiv_core::ibkr::connect(config, ibkr_test::fast_options());
    };
  }

  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           const std::function<bool(const nlohmann::json&)>& match,
                                           std::size_t skip = 0) {
    return tessiv2::testing::wait_event(*h, name, match, skip);
  }
  std::size_t event_count() const { return h->shell->events().size(); }
  std::optional<order_logger::OrderLogger::EndWatch> log_end() { return order_log_end(*h); }
};

bool has_order(const nlohmann::json& payload, const std::string& id, const std::string& status) {
  for (const auto& o : payload["state"]["orders"]) {
    if (o["orderId"] == id && o["status"] == status) return true;
  }
  return false;
}

TEST(TwsTrading, ConnectTradeCancelSwitchAndDisconnect) {
  tk::Options o;
  o.next_valid_id = 100;
  o.positions = {{"DU111", 265598, "AAPL", "STK", "200", "150.25"}};
  o.open_orders = {{7, 265598, "AAPL", "BUY", "10", "LMT", "140", "DAY", "DU111", "Submitted"}};
  o.cancellable_orders = {7};
  TwsSession s(std::move(o));

  auto a = s.h->call("connect_broker");
  ASSERT_TRUE(a.ok) << a.error;
  auto events = s.h->shell->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].name, "connection-status");
  EXPECT_EQ(events[0].payload_json, R"({"connected":true,"account":"DU111","status":"IBKR: Connected"})");
  // The refresh's state holds the account's position and open order.
  auto refreshed = nlohmann::json::parse(events[2].payload_json)["state"];
  EXPECT_EQ(refreshed["current_account"]["id"], "DU111");
  ASSERT_EQ(refreshed["positions"].size(), 1u);
  EXPECT_EQ(refreshed["positions"][0]["symbol"], "AAPL");
  EXPECT_EQ(refreshed["positions"][0]["quantity"], 200);
  EXPECT_TRUE(has_order(nlohmann::json{{"state", refreshed}}, "7", "WORKING")) << refreshed["orders"];

  // An order reaches TWS with what the ticket said.
  a = s.h->call("place_order", Json{{"symbol", "AAPL"},
                                    {"side", "SELL"},
                                    {"orderType", "LIMIT"},
                                    {"quantity", 10},
                                    {"price", 151.5},
                                    {"tif", "DAY"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "Order 100 submitted");
  auto sent = s.tws->wait_for(3, 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at(1), "100");
  for (const char* f : {"AAPL", "STK", "SELL", "10", "LMT", "151.5", "DAY", "DU111"})
    EXPECT_TRUE(ibkr_test::has_field(*sent, f)) << f;

  // TWS reports it; the page sees it working.
  std::size_t mark = s.event_count();
  s.tws->push_open_order({100, 265598, "AAPL", "SELL", "10", "LMT", "151.5", "DAY", "DU111", "Submitted"});
  s.tws->push_order_status({100, "Submitted", "0", "10", "0"});
  ASSERT_TRUE(s.wait_event(
      "state-update", [](const auto& p) { return has_order(p, "100", "WORKING"); }, mark));

  // Cancel: TWS confirms, the reply says so, the new status lands.
  a = s.h->call("cancel_order", Json{{"orderChainId", "7"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "Order 7 cancelled");
  ASSERT_TRUE(s.tws->wait_for(4, 0));
  // An order TWS refuses to cancel is an error, not a success.
  a = s.h->call("cancel_order", Json{{"orderChainId", "100"}});
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.error.starts_with("broker error: Order 100 not confirmed cancelled: ")) << a.error;

  // Short locates are DXtrade's only.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"request_short_locate", Json{{"symbol", "GME"}, {"quantity", 100}, {"destination", "X"}}},
           {"accept_short_locate", Json{{"locateId", "1"}}},
           {"decline_short_locate", Json{{"locateId", "1"}}}}) {
    EXPECT_EQ(s.h->call(command, args).error, "HTTP error: Short locate not supported") << command;
  }
  // Closing by position code is refused by this broker, with its own text.
  a = s.h->call("close_position", Json{{"positionCode", "AAPL"}, {"symbol", "AAPL"}});
  EXPECT_FALSE(a.ok);

  // A paper account (DU...) may be chosen; the page hears of it and the state follows.
  mark = s.event_count();
  a = s.h->call("switch_account", Json{{"accountId", "DU222"}});
  ASSERT_TRUE(a.ok) << a.error;
  auto switched = s.wait_event(
      "connection-status", [](const auto&) { return true; }, mark);
  ASSERT_TRUE(switched);
  EXPECT_EQ(*switched, nlohmann::json::parse(R"({"connected":true,"account":"DU222","status":"Connected"})"));
  ASSERT_TRUE(s.wait_event(
      "state-update", [](const auto& p) { return p["state"]["current_account"]["id"] == "DU222"; }, mark));

  const auto end = s.log_end();
  ASSERT_TRUE(end);
  ASSERT_TRUE(s.h->call("disconnect_broker").ok);
  // (A state update the ending session's pump was already sending may come after it.)
  std::string last_status;
  for (const auto& e : s.h->shell->events()) {
    if (e.name == "connection-status") last_status = e.payload_json;
  }
  EXPECT_EQ(last_status, R"({"connected":false,"account":null,"status":"Disconnected"})");
  ASSERT_TRUE(end->wait(30s));
  EXPECT_EQ(s.h->call("refresh").value, Json(nullptr));

  // The order log holds the connect-time order and the new one, under the account of the time.
  OrderDb db(*config::config_dir() / "orders.db");
  EXPECT_EQ(db.rows("SELECT DISTINCT account_id, order_id FROM orders WHERE account_id = 'DU111' ORDER BY order_id"),
            (std::vector<std::vector<std::string>>{{"DU111", "100"}, {"DU111", "7"}}));
}

// An order that TWS refuses with only an error message about it: the page sees it rejected and
// final, the order log keeps it, and the log has a warning with TWS's text. A warning about an
// order changes nothing.
TEST(TwsTrading, ARefusedOrderIsShownLoggedAndWarned) {
  // Lines of every logger made from here on, "<level> <message>" each.
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  lines->set_pattern("%l %v");
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", lines));

  tk::Options o;
  o.next_valid_id = 100;  // placed orders are only recorded: the test speaks for TWS
  TwsSession s(std::move(o));
  ASSERT_TRUE(s.h->call("connect_broker").ok);

  auto a = s.h->call("place_order", Json{{"symbol", "XXXX"},
                                         {"side", "BUY"},
                                         {"orderType", "LIMIT"},
                                         {"quantity", 10},
                                         {"price", 1.5},
                                         {"tif", "DAY"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "Order 100 submitted");
  ASSERT_TRUE(s.tws->wait_for(3, 0));
  const std::size_t mark = s.event_count();
  s.tws->push_error(100, 399, "Order Message: Warning: your order will not be placed at the exchange until later");
  s.tws->push_error(100, 201, "Order rejected - reason:The account has insufficient funds");
  auto rejected = s.wait_event(
      "state-update",
      [](const auto& p) {
        for (const auto& o : p["state"]["orders"]) {
          if (o["orderId"] == "100") return true;
        }
        return false;
      },
      mark);
  ASSERT_TRUE(rejected);
  ASSERT_EQ((*rejected)["state"]["orders"].size(), 1u);
  const auto& row = (*rejected)["state"]["orders"][0];
  EXPECT_EQ(row["status"], "REJECTED");
  EXPECT_EQ(row["finalStatus"], true);
  EXPECT_EQ(row["instrument"], "XXXX");

  const auto end = s.log_end();
  ASSERT_TRUE(end);
  ASSERT_TRUE(s.h->call("disconnect_broker").ok);
  ASSERT_TRUE(end->wait(30s));
  OrderDb db(*config::config_dir() / "orders.db");
  EXPECT_EQ(db.rows("SELECT order_id, instrument, status, final_status FROM orders"),
            (std::vector<std::vector<std::string>>{{"100", "XXXX", "REJECTED", "1"}}));

  std::vector<std::string> warnings;
  for (auto l : lines->last_formatted()) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.starts_with("warning TWS: order 100: ")) warnings.push_back(l);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "warning TWS: order 100: 399 Order Message: Warning: your order will not be placed at the "
                          "exchange until later",
                          "warning TWS: order 100: 201 Order rejected - reason:The account has insufficient funds"}));
}

// Order prices reach TWS on the tick, with no binary noise in the price field: a hotkey's bid plus
// its offset, and a closing order below 1.
TEST(TwsTrading, OrderPricesReachTwsOnTheTick) {
  tk::Options o;
  o.next_valid_id = 100;
  o.positions = {{"DU111", 265598, "AAPL", "STK", "200", "150.25"}};
  TwsSession s(std::move(o));
  ASSERT_TRUE(s.h->call("connect_broker").ok);
  auto a = s.h->call("place_order", Json{{"symbol", "AAPL"},
                                         {"side", "BUY"},
                                         {"orderType", "LIMIT"},
                                         {"quantity", 10},
                                         {"price", 188.57000000000002},
                                         {"tif", "DAY"}});
  ASSERT_TRUE(a.ok) << a.error;
  a = s.h->call("close_symbol_position", Json{{"symbol", "AAPL"}, {"fraction", 0.5}, {"price", 0.12345}});
  ASSERT_TRUE(a.ok) << a.error;
  // 3, order id, the contract's 12 fields, security id type and id, action, quantity, order
  // type, limit price.
  const auto first = s.tws->wait_for(3, 0);
  const auto second = s.tws->wait_for(3, 1);
  ASSERT_TRUE(first && second);
  ASSERT_GT(first->size(), 19u);
  EXPECT_EQ(first->at(18), "LMT");
  EXPECT_EQ(first->at(19), "188.57");
  ASSERT_GT(second->size(), 19u);
  EXPECT_EQ(second->at(16), "SELL");
  EXPECT_EQ(second->at(19), "0.1235");
  ASSERT_TRUE(s.h->call("disconnect_broker").ok);
}

// TWS answers the connect, then nothing more, just as the connect's own refresh asks it for
// positions: the keep-alive, which watches from the adapter's connect on, finds it within its
// limit, the refresh's fetch ends with the loss instead of waiting out its request timeout, and
// the session ends as a lost link: the page hears of the loss, and nothing live after it.
TEST(TwsTrading, ATwsThatStopsAnsweringDuringTheConnectIsALostLink) {
  tk::Options o;
  o.positions = {{"DU111", 265598, "AAPL", "STK", "200", "150.25"}};
  TwsSession s(std::move(o));
  tk::FakeTws* tws = s.tws.get();
  s.h->state()->broker_connector = [tws](const tessiv_core::Config& config) {
    auto options = ibkr_test::fast_options();
    options.client.request_timeout = 60s;  // how long each of the refresh's fetches would wait by itself
    options.keep_alive_idle = 200ms;
    options.keep_alive_limit = 1s;
    auto session = tessiv_core::ibkr::connect(config, options);
    tws->set_answer_requests(false);
    return session;
  };
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = s.h->call("connect_broker");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "the connect waited out its fetches";
  EXPECT_TRUE(a.ok) << a.error;
  const auto lost = s.wait_event("connection-status", [](const nlohmann::json& p) { return !p["connected"]; });
  ASSERT_TRUE(lost) << "the loss was never shown";
  EXPECT_EQ(*lost, (nlohmann::json{
                       {"connected", false},
                       {"account", nullptr},
                       {"status", "Connection lost: TWS not answering: no reply to a keep-alive request within 1 s"}}));
  EXPECT_FALSE(block_on(copy_of(s.h->state()->broker_connected)));
  EXPECT_FALSE(block_on(copy_of(s.h->state()->broker_handle)));

  // Nothing live after the loss, even once the fetches' own timeout has long passed for the pump.
  const auto events = s.h->shell->events();
  std::size_t at = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "connection-status" && events[i].payload_json.find("Connection lost") != std::string::npos) {
      at = i;
      break;
    }
  }
  ASSERT_LT(at, events.size());
  const auto answered =
      s.h->call("place_order",
                Json{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1}, {"tif", "DAY"}});
  EXPECT_EQ(answered.error, "Not connected");
  const auto later = s.h->shell->events();
  for (std::size_t i = at + 1; i < later.size(); ++i) {
    ADD_FAILURE() << "after the loss: " << later[i].name << " " << later[i].payload_json;
  }
  EXPECT_FALSE(tws->wait_for(3, 0, 0ms)) << "an order reached TWS";
}

// A TWS that hangs up after the greeting: the answer names the failure, the page hears nothing.
TEST(TwsTrading, ATwsThatHangsUpIsAConnectionFailure) {
  tk::Options o;
  o.handshake = tk::Options::Handshake::CloseAfterGreeting;
  TwsSession s(std::move(o));
  auto a = s.h->call("connect_broker");
  EXPECT_TRUE(a.error.starts_with("Connection failed: ")) << a.error;
  EXPECT_TRUE(s.h->shell->events().empty());
  EXPECT_FALSE(block_on(copy_of(s.h->state()->broker_connected)));
}

}  // namespace
}  // namespace tessiv2::testing
