// connect_broker, disconnect_broker and refresh through the real dispatcher, with a recording
// stand-in broker: events to the page, the pump's life, the order log, and the mends.
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "order_db.hpp"
#include "trading/service.hpp"
#include "trading_fakes.hpp"
#include "trading_session.hpp"
#include <testkit/relay/tcp_client.hpp>
#include <testkit/relay/tunnel_relay.hpp>
#include <testkit/temp_home.hpp>
#include <testkit/tls/test_ca.hpp>
#include <testkit/tws/fake_tws.hpp>

namespace tessiv2::testing {
namespace {

using namespace std::chrono_literals;

// Waits (up to a generous limit) until `done` holds.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

tessiv_core::Account account(std::string id, bool paper = true) {
  tessiv_core::Account a;
  a.id = std::move(id);
  a.paper_money = paper;
  return a;
}

tessiv_core::Order order(std::string id, std::optional<std::int64_t> version = std::nullopt) {
  tessiv_core::Order o;
  o.order_id = std::move(id);
  o.version = version;
  o.status = "WORKING";
  return o;
}

tessiv_core::Position position(std::string symbol, double qty) {
  tessiv_core::Position p;
  p.symbol = std::move(symbol);
  p.quantity = qty;
  return p;
}

struct Session {
  ScratchHome home;
  config::Tessiv2Config config = [] {
    config::Tessiv2Config c;
    c.broker.broker_type = tessiv_core::BrokerType::Ibkr;
    c.broker.gateway_address = "127.0.0.1:4002";
    return c;
  }();
  Harness h{config};
  FakeBroker broker;

  Session() {
    broker.initial.apply(BrokerEvent::AccountsUpdated{account("ACC"), {account("ACC")}});
    h.state()->broker_connector = broker.connector();
  }
  std::filesystem::path db_path() const { return *config::config_dir() / "orders.db"; }
  std::optional<order_logger::OrderLogger::EndWatch> log_end() {
    return block_on([](CombinedState& s) -> boost::asio::awaitable<std::optional<order_logger::OrderLogger::EndWatch>> {
      auto held = co_await s.order_logger.lock();
      if (!*held) co_return std::nullopt;
      co_return (*held)->end_watch();
    }(*h.state()));
  }
  std::optional<tessiv_core::AppState> state() { return block_on(copy_of(h.state()->app_state)); }
  // Disconnects and waits until the session's order log has written everything and let go of
  // its file.
  Answer disconnect() {
    const auto end = log_end();
    auto a = h.call("disconnect_broker");
    if (end) {
      EXPECT_TRUE(end->wait(30s));
    }
    return a;
  }
  ~Session() {
    if (auto end = log_end()) {
      (void)trading::flush_order_log(*h.state(), 30s);
      EXPECT_TRUE(end->wait(30s));
    }
  }
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : h.shell->events()) n += e.name == name;
    return n;
  }
};

TEST(ConnectBroker, AnnouncesTheSessionRefreshesAndPumpsUntilDisconnected) {
  Session s;
  s.broker.handle->orders = std::vector<tessiv_core::Order>{order("R1"), order("R2")};
  s.broker.handle->positions = std::vector<tessiv_core::Position>{position("AAPL", 10)};
  auto a = s.h.call("connect_broker");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, Json(nullptr));

  // The adapter got the configured broker section.
  ASSERT_EQ(s.broker.configs.size(), 1u);
  EXPECT_EQ(s.broker.configs[0].broker.gateway_address, "127.0.0.1:4002");
  EXPECT_EQ(s.broker.configs[0].tui.refresh_ms, 100u);
  EXPECT_EQ(s.broker.handle->calls(),
            (std::vector<std::string>{"get_positions", "get_orders", "request_order_history"}));

  auto events = s.h.shell->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "connection-status");
  EXPECT_EQ(events[0].payload_json, R"({"connected":true,"account":"ACC","status":"IBKR: Connected"})");
  EXPECT_EQ(events[1].name, "state-update");
  EXPECT_EQ(events[1].payload_json, trading::state_update_text(s.broker.initial));
  EXPECT_EQ(events[2].name, "state-update");
  auto refreshed = nlohmann::json::parse(events[2].payload_json)["state"];
  EXPECT_EQ(refreshed["orders"].size(), 2u);
  EXPECT_EQ(refreshed["positions"][0]["symbol"], "AAPL");
  EXPECT_TRUE(block_on(copy_of(s.h.state()->broker_connected)));

  // Events now flow through the pump into the state and to the page.
  auto tx = s.broker.sender(0);
  ASSERT_TRUE(tx->send(BrokerEvent::OrdersUpdated{"ACC", {order("E1", 4)}}));
  ASSERT_TRUE(eventually([&] { return s.count("state-update") == 3; }));
  EXPECT_EQ(s.state()->orders().size(), 1u);

  const auto end = s.log_end();
  ASSERT_TRUE(end);
  auto d = s.disconnect();
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(s.h.shell->events().back().payload_json, R"({"connected":false,"account":null,"status":"Disconnected"})");
  EXPECT_EQ(s.broker.handle->calls().back(), "disconnect");
  EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_handle)));
  EXPECT_TRUE(block_on(copy_of(s.h.state()->broker_stop)));
  EXPECT_TRUE(s.state().has_value());  // the last trading state stays

  // The pump drops what comes after the disconnect and lets go of the channel.
  ASSERT_TRUE(eventually([&] { return !tx->send(BrokerEvent::PriceUpdated{}); }));
  EXPECT_EQ(s.count("state-update"), 3u);

  // The order log wrote the refresh's batch and the event's, then ended.
  ASSERT_TRUE(end->wait(30s));
  OrderDb db(s.db_path());
  EXPECT_EQ(db.rows("SELECT account_id, order_id FROM orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"ACC", "R1"}, {"ACC", "R2"}, {"ACC", "E1"}}));
}

TEST(ConnectBroker, AdapterRefusalChangesNothingAndSendsNothing) {
  Session s;
  s.broker.refuse = tessiv_core::Error::login("bad password");
  auto a = s.h.call("connect_broker");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Connection failed: " + tessiv_core::Error::login("bad password").to_string());
  EXPECT_TRUE(s.h.shell->events().empty());
  EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_connected)));
  EXPECT_FALSE(s.state().has_value());
}

// The built-in settings name no broker address: the real adapter refuses, and the page hears
// nothing but the refusal.
TEST(ConnectBroker, ARefusedAdapterConnectAnnouncesNothing) {
  ScratchHome home;
  Harness h;
  auto a = h.call("connect_broker");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("Connection failed: config error: ", 0), 0u) << a.error;
  EXPECT_TRUE(h.shell->events().empty());
}

bool tunnel_running(Session& s) {
  return block_on([](CombinedState& st) -> boost::asio::awaitable<bool> {
    auto held = co_await st.broker_tunnel_shutdown.lock();
    co_return held->has_value();
  }(*s.h.state()));
}

TEST(ConnectBroker, TunnelNeedsTheRelayKeyAndIsOnlyForInteractiveBrokers) {
  Session s;
  block_on([](CombinedState& st) -> boost::asio::awaitable<void> {
    auto cfg = co_await st.config.lock();
    cfg->l2.broker_tunnel = true;
  }(*s.h.state()));
  auto a = s.h.call("connect_broker");
  EXPECT_EQ(a.error, "API key required for broker tunnel");
  EXPECT_EQ(s.broker.connects, 0);
  EXPECT_TRUE(s.h.shell->events().empty());

  // With the key stored, the tunnel starts and the adapter is pointed at its local end.
  ASSERT_TRUE(config::l2_keyring_set(s.h.store, "relay-key"));
  a = s.h.call("connect_broker");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(s.broker.connects, 1);
  const std::string gateway = s.broker.configs.back().broker.gateway_address.value_or("");
  EXPECT_EQ(gateway.rfind("127.0.0.1:", 0), 0u) << gateway;
  EXPECT_NE(gateway, "127.0.0.1:4002");
  EXPECT_TRUE(tunnel_running(s));
  s.disconnect();
  EXPECT_FALSE(tunnel_running(s));

  // A DXtrade broker ignores the tunnel setting.
  block_on([](CombinedState& st) -> boost::asio::awaitable<void> {
    auto cfg = co_await st.config.lock();
    cfg->broker.broker_type = tessiv_core::BrokerType::DxTrade;
  }(*s.h.state()));
  const std::size_t before = s.h.shell->events().size();
  a = s.h.call("connect_broker");
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(s.broker.configs.back().broker.gateway_address, "127.0.0.1:4002");
  ASSERT_GT(s.h.shell->events().size(), before);
  EXPECT_EQ(nlohmann::json::parse(s.h.shell->events()[before].payload_json)["status"], "dxTrade: Connected");
  s.disconnect();
}

// The broker tunnel end to end: the real adapter reaches the test TWS through the test relay,
// and the disconnect closes the tunnel's relay connection.
TEST(ConnectBroker, BrokerTunnelReachesTheTwsThroughTheRelay) {
  Session s;
  auto ca = testkit::tls::TestCa::make();
  testkit::tws::Options tws_options;
  tws_options.accounts = "DU111";
  testkit::tws::FakeTws tws(tws_options);
  testkit::relay::TunnelRelayOptions relay_options;
  relay_options.cert_file = ca.server().cert.string();
  relay_options.key_file = ca.server().key.string();
  relay_options.api_key = "relay-key";
  relay_options.services["ibkr"] = {.port = tws.port()};
  testkit::relay::TunnelRelay relay(relay_options);

  s.h.state()->broker_connector = trading::connect_broker_adapter;
  s.h.market->trust_file = ca.ca().cert.string();
  block_on([](CombinedState& st, std::string url) -> boost::asio::awaitable<void> {
    auto cfg = co_await st.config.lock();
    cfg->l2.broker_tunnel = true;
    cfg->l2.tunnel_quic_url = url;
    cfg->broker.gateway_address = "127.0.0.1:9";  // unused while the tunnel runs
  }(*s.h.state(), relay.url()));
  ASSERT_TRUE(config::l2_keyring_set(s.h.store, "relay-key"));

  auto a = s.h.call("connect_broker");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(tws.connections(), 1);
  ASSERT_EQ(relay.recorder().connections(), 1u);
  const auto rec = relay.recorder().connection(0);
  ASSERT_GE(rec.received.size(), 2u);
  EXPECT_EQ(rec.received[0], R"({"action":"auth","api_key":"relay-key"})");
  EXPECT_EQ(rec.received[1], R"({"service":"ibkr"})");
  EXPECT_EQ(nlohmann::json::parse(s.h.shell->events().front().payload_json)["status"], "IBKR: Connected");

  ASSERT_TRUE(s.disconnect().ok);
  EXPECT_TRUE(relay.recorder().wait_event(0, "closed:0:shutdown", 15s));
}

// Mend: one session at a time. A connect while a session exists, or while another connect is
// under way, is refused and leaves the running session alone.
TEST(ConnectBroker, ASecondConnectIsRefused) {
  Session s;
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto inner = s.broker.connector();
  s.h.state()->broker_connector = [inner, gate](const tessiv_core::Config& c) {
    gate.wait();
    return inner(c);
  };
  auto first = std::async(std::launch::async, [&] { return s.h.call("connect_broker"); });
  ASSERT_TRUE(eventually([&] { return s.h.state()->broker_connect_running.load(); }));
  auto during = s.h.call("connect_broker");
  EXPECT_EQ(during.error, "A broker connect is already under way");
  release.set_value();
  ASSERT_TRUE(first.get().ok);
  auto after = s.h.call("connect_broker");
  EXPECT_EQ(after.error, "Already connected: disconnect the broker first");
  EXPECT_EQ(s.broker.connects, 1);
  EXPECT_EQ(s.count("connection-status"), 1u);
  s.disconnect();
  EXPECT_TRUE(s.h.call("connect_broker").ok);  // after a disconnect a new session is welcome
  s.disconnect();
}

// Mend: an earlier session's pump never folds into a later session's state, even when the
// reconnect comes within that pump's wait.
TEST(ConnectBroker, AnEarlierSessionsPumpEndsWithItsSession) {
  Session s;
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  ASSERT_TRUE(s.disconnect().ok);
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  auto old_tx = s.broker.sender(0);
  old_tx->send(BrokerEvent::PriceUpdated{tessiv_core::PriceQuote{"OLD", 1.0, {}, {}, {}}});
  ASSERT_TRUE(eventually([&] { return !old_tx->send(BrokerEvent::Idle{}); }));
  auto new_tx = s.broker.sender(1);
  ASSERT_TRUE(new_tx->send(BrokerEvent::PriceUpdated{tessiv_core::PriceQuote{"NEW", 2.0, {}, {}, {}}}));
  ASSERT_TRUE(eventually([&] { return s.state()->prices().count("NEW") == 1; }));
  EXPECT_EQ(s.state()->prices().count("OLD"), 0u);
  s.disconnect();
}

// Mend: a connect that fails after the session was installed takes it down again and says so.
TEST(ConnectBroker, AHalfFailedConnectIsRolledBack) {
  Session s;
  s.h.state()->order_log_dir = [] { return std::optional<std::filesystem::path>(); };
  auto a = s.h.call("connect_broker");
  EXPECT_EQ(a.error, "Failed to determine DB path");
  EXPECT_EQ(s.h.event_names(), (std::vector<std::string>{"connection-status", "state-update", "connection-status"}));
  EXPECT_EQ(s.h.shell->events().back().payload_json, R"({"connected":false,"account":null,"status":"Disconnected"})");
  EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_connected)));
  EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_handle)));
  EXPECT_EQ(s.broker.handle->calls(), (std::vector<std::string>{"disconnect"}));
  EXPECT_EQ(s.h.call("place_order",
                     Json{{"symbol", "A"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1}, {"tif", "DAY"}})
                .error,
            "Not connected");
  // The session's streamer was dropped: nothing listens on its channel.
  EXPECT_FALSE(s.broker.sender(0)->send(BrokerEvent::Idle{}));
  // And a new connect is possible.
  s.h.state()->order_log_dir = config::config_dir;
  EXPECT_TRUE(s.h.call("connect_broker").ok);
  s.disconnect();
}

// Mend: a disconnect that lands while the connect is between installing its session and storing
// its order log takes the session down for good: the connect rolls back and says so, and no order
// log or pump is left behind the "Disconnected" the page was shown.
TEST(ConnectBroker, ADisconnectWhileConnectingRollsTheConnectBack) {
  Session s;
  std::optional<Answer> during;
  s.h.state()->order_log_dir = [&s, &during] {
    during = s.h.call("disconnect_broker");  // the session is installed and announced by now
    return config::config_dir();
  };
  auto a = s.h.call("connect_broker");
  EXPECT_EQ(a.error, "Disconnected while connecting");
  ASSERT_TRUE(during && during->ok);
  EXPECT_FALSE(s.log_end()) << "an order log outlived the session";
  EXPECT_FALSE(s.broker.sender(0)->send(BrokerEvent::Idle{})) << "a pump outlived the session";
  EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_connected)));
  EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_handle)));
  EXPECT_EQ(s.h.shell->events().back().payload_json, R"({"connected":false,"account":null,"status":"Disconnected"})");
  // The next connect is a whole session again.
  s.h.state()->order_log_dir = config::config_dir;
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  EXPECT_TRUE(s.log_end());
  EXPECT_TRUE(s.broker.sender(1)->send(BrokerEvent::Idle{}));
  s.disconnect();
}

// Mend: a disconnect that lands while the adapter is still connecting is not lost: the session it
// hands out afterwards is taken down at once, and the page is never told it connected.
TEST(ConnectBroker, ADisconnectDuringTheAdaptersConnectIsNotLost) {
  Session s;
  std::optional<Answer> during;
  auto inner = s.broker.connector();
  s.h.state()->broker_connector = [&s, &during, inner](const tessiv_core::Config& config) {
    during = s.h.call("disconnect_broker");
    return inner(config);
  };
  auto a = s.h.call("connect_broker");
  EXPECT_EQ(a.error, "Disconnected while connecting");
  ASSERT_TRUE(during && during->ok);
  for (const auto& e : s.h.shell->events()) {
    EXPECT_EQ(e.payload_json.find(R"("connected":true)"), std::string::npos) << e.name << " " << e.payload_json;
  }
  EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_connected)));
  EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_handle)));
  EXPECT_FALSE(s.log_end()) << "an order log outlived the session";
  EXPECT_EQ(s.broker.handle->calls(), (std::vector<std::string>{"disconnect"}));
  // The next connect is a whole session again.
  s.h.state()->broker_connector = s.broker.connector();
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  EXPECT_TRUE(s.log_end());
  s.disconnect();
}

// Mend: a connect rolled back after it started the broker tunnel stops the tunnel; its local
// port no longer listens.
TEST(ConnectBroker, ARolledBackConnectStopsTheTunnelItStarted) {
  Session s;
  block_on([](CombinedState& st) -> boost::asio::awaitable<void> {
    auto cfg = co_await st.config.lock();
    cfg->l2.broker_tunnel = true;
    cfg->l2.tunnel_quic_url = "quic://127.0.0.1:9";
  }(*s.h.state()));
  ASSERT_TRUE(config::l2_keyring_set(s.h.store, "relay-key"));
  s.h.state()->order_log_dir = [] { return std::optional<std::filesystem::path>(); };
  auto a = s.h.call("connect_broker");
  EXPECT_EQ(a.error, "Failed to determine DB path");
  ASSERT_EQ(s.broker.connects, 1);
  const std::string gateway = s.broker.configs.back().broker.gateway_address.value_or("");
  ASSERT_EQ(gateway.rfind("127.0.0.1:", 0), 0u) << gateway;
  const auto port = static_cast<std::uint16_t>(std::stoi(gateway.substr(gateway.find(':') + 1)));
  EXPECT_FALSE(tunnel_running(s));
  EXPECT_TRUE(eventually([&] { return !testkit::relay::TcpClient(port).connected(); }))
      << "the tunnel still listens on " << gateway;
}

TEST(DisconnectBroker, WithoutASessionStillAnswersAndTellsThePage) {
  ScratchHome home;
  Harness h;
  auto a = h.call("disconnect_broker");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(h.event_names(), std::vector<std::string>{"connection-status"});
  EXPECT_TRUE(block_on(copy_of(h.state()->broker_stop)));
}

TEST(Refresh, FetchFailuresLeaveTheirListAndTheOtherListStillLands) {
  Session s;
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  s.broker.handle->positions = std::vector<tessiv_core::Position>{position("MSFT", -5)};
  s.broker.handle->orders = tl::unexpected(tessiv_core::Error::config("IBKR client disconnected"));
  const auto before = s.state()->orders();
  ::testing::internal::CaptureStderr();
  auto a = s.h.call("refresh");
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(a.ok);
  EXPECT_NE(err.find("[refresh] get_orders failed: config error: IBKR client disconnected\n"), std::string::npos);
  EXPECT_EQ(s.state()->positions().at(0).symbol, "MSFT");
  EXPECT_EQ(s.state()->orders(), before);
  EXPECT_EQ(s.count("state-update"), 3u);
  // The window asked for starts at New York midnight and ends now.
  const auto [from, to] = s.broker.handle->history_window;
  EXPECT_EQ(from, trading::new_york_midnight_ms(to));
  s.disconnect();
}

// Mend: a handle whose fetches cannot report the broker's lists (DXtrade) leaves the lists the
// event stream filled as they are.
TEST(Refresh, AHandleThatCannotFetchLeavesTheListsAlone) {
  Session s;
  s.broker.handle = std::make_shared<FakeHandle>("dxtrade");
  s.h.state()->broker_connector = s.broker.connector();
  s.broker.initial.apply(BrokerEvent::PositionsUpdated{"ACC", {position("AAPL", 3)}});
  s.broker.initial.apply(BrokerEvent::OrdersUpdated{"ACC", {order("O1", 1)}});
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  ASSERT_TRUE(s.h.call("refresh").ok);
  EXPECT_EQ(s.broker.handle->calls(), (std::vector<std::string>{"request_order_history", "request_order_history"}));
  EXPECT_EQ(s.state()->positions().size(), 1u);
  EXPECT_EQ(s.state()->orders().size(), 1u);
  EXPECT_EQ(s.count("state-update"), 3u);
  s.disconnect();
}

// Mend: a refresh whose fetch finishes after its session was disconnected and another connected
// lands nowhere: the new session's state, page and order log keep only their own.
TEST(Refresh, AFetchThatOutlivesItsSessionLandsNowhere) {
  Session s;
  auto first = s.broker.handle;
  first->positions = std::vector<tessiv_core::Position>{position("OLD", 1)};
  first->orders = std::vector<tessiv_core::Order>{order("A-VERSIONED", 3), order("A-PLAIN")};
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> fetching{false};
  first->before_positions = [&fetching, gate] {
    fetching = true;
    gate.wait();
  };
  auto refresh = std::async(std::launch::async, [&s] { return s.h.call("refresh"); });
  ASSERT_TRUE(eventually([&] { return fetching.load(); }));
  ASSERT_TRUE(s.disconnect().ok);

  // A second session, of another account, with a handle of its own.
  s.broker.handle = std::make_shared<FakeHandle>();
  s.broker.handle->positions = std::vector<tessiv_core::Position>{position("NEW", 2)};
  s.broker.initial = tessiv_core::AppState();
  s.broker.initial.apply(BrokerEvent::AccountsUpdated{account("ACC-B"), {account("ACC-B")}});
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  const auto updates = s.count("state-update");

  release.set_value();
  ASSERT_TRUE(refresh.get().ok);
  ASSERT_EQ(s.state()->positions().size(), 1u);
  EXPECT_EQ(s.state()->positions()[0].symbol, "NEW");
  EXPECT_TRUE(s.state()->orders().empty());
  EXPECT_EQ(s.count("state-update"), updates);
  s.disconnect();
  OrderDb db(s.db_path());
  EXPECT_EQ(db.value("SELECT count(*) FROM orders WHERE account_id = 'ACC-B'"), "0");
}

TEST(Refresh, WithoutASessionDoesNothing) {
  ScratchHome home;
  Harness h;
  EXPECT_TRUE(h.call("refresh").ok);
  EXPECT_TRUE(h.shell->events().empty());
}

// Mend: at the end of the process the order log gets its shutdown and time to write its queue.
TEST(OrderLogAtExit, QueuedRowsAreWrittenBeforeTheProcessEnds) {
  ::TempHome home;
  auto state = std::make_shared<CombinedState>(config::Tessiv2Config{});
  auto started = order_logger::OrderLogger::start(home.path() / "orders.db");
  ASSERT_TRUE(started);
  std::vector<tessiv_core::Order> orders;
  for (int i = 0; i < 500; ++i) orders.push_back(order(std::to_string(i), 1));
  for (int b = 0; b < 10; ++b) started->log_orders("ACC", orders);
  block_on([](CombinedState& s, order_logger::OrderLogger l) -> boost::asio::awaitable<void> {
    auto held = co_await s.order_logger.lock();
    *held = std::move(l);
  }(*state, std::move(*started)));
  EXPECT_TRUE(trading::flush_order_log(*state, 30s));
  EXPECT_FALSE(block_on([](CombinedState& st) -> boost::asio::awaitable<bool> {
    auto held = co_await st.order_logger.lock();
    co_return held->has_value();
  }(*state)));
  OrderDb db(home.path() / "orders.db");
  EXPECT_EQ(db.value("SELECT count(*) FROM orders"), "500");
  EXPECT_TRUE(trading::flush_order_log(*state, 0ms));  // nothing left to flush
}

// Mend: the wait at the end of the process covers an order log that a disconnect took out just
// before and that is still writing its queue.
TEST(OrderLogAtExit, ALogADisconnectTookOutIsWaitedFor) {
  Session s;
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  auto tx = s.broker.sender(0);
  ASSERT_TRUE(tx->send(BrokerEvent::OrdersUpdated{"ACC", {order("E0", 1)}}));
  ASSERT_TRUE(eventually([&] {
    if (!std::filesystem::exists(s.db_path())) return false;
    OrderDb db(s.db_path());
    if (db.value("SELECT count(*) FROM sqlite_master WHERE name = 'orders'") != "1") return false;
    return db.value("SELECT count(*) FROM orders") == "1";
  }));

  // The log's writes wait behind a write lock of the test's own while the session ends.
  OrderDb db(s.db_path());
  db.exec("BEGIN IMMEDIATE");
  const auto mark = s.h.shell->events().size();
  ASSERT_TRUE(tx->send(BrokerEvent::OrdersUpdated{"ACC", {order("E1", 1), order("E2", 1)}}));
  ASSERT_TRUE(wait_event(
      s.h, "state-update", [](const nlohmann::json& p) { return p["state"]["orders"].size() == 2; }, mark));
  ASSERT_TRUE(s.h.call("disconnect_broker").ok);
  EXPECT_FALSE(trading::flush_order_log(*s.h.state(), 0ms)) << "the log still writing was not waited for";
  db.exec("COMMIT");
  EXPECT_TRUE(trading::flush_order_log(*s.h.state(), 30s));
  EXPECT_EQ(db.value("SELECT count(*) FROM orders"), "3");
}

// The payloads of the events named `name`, in order.
std::vector<std::string> payloads(Harness& h, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : h.shell->events()) {
    if (e.name == name) out.push_back(e.payload_json);
  }
  return out;
}

Json market_buy() {
  return Json{{"symbol", "A"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1}, {"tif", "DAY"}};
}

// Mend: a session whose event stream ends by itself (the adapter reports the lost link, or its
// channel just ends) is ended as a disconnect ends it, and the page is told at once why; the
// order log writes what it was given before the loss.
TEST(LostLink, TheSessionEndsAndThePageHearsWhy) {
  struct Case {
    const char* name;
    bool report;  // the adapter sends ConnectionLost; else its channel only ends
    std::string reason;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"reported", true, "push stream closed by the platform (1006)",
       "Connection lost: push stream closed by the platform (1006)"},
      {"reported without a reason", true, "", "Connection lost: broker event stream ended"},
      {"stream ended", false, "", "Connection lost: broker event stream ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_TRUE(s.h.call("connect_broker").ok);
    const auto end = s.log_end();
    ASSERT_TRUE(end);
    {
      auto tx = s.broker.sender(0);
      ASSERT_TRUE(tx->send(BrokerEvent::OrdersUpdated{"ACC", {order("BEFORE", 1)}}));
      if (c.report) {
        ASSERT_TRUE(tx->send(BrokerEvent::ConnectionLost{c.reason}));
      } else {
        std::lock_guard lk(s.broker.mu);
        s.broker.senders[0].reset();  // the last sending end goes with `tx`
      }
    }
    ASSERT_TRUE(wait_event(s.h, "connection-status", [&](const nlohmann::json& p) { return p["connected"] == false; }))
        << "the page was not told of the lost link";
    EXPECT_EQ(payloads(s.h, "connection-status").back(),
              R"({"connected":false,"account":null,"status":")" + c.status + R"("})");
    EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_connected)));
    EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_handle)));
    EXPECT_FALSE(block_on(copy_of(s.h.state()->broker_session_stop)));
    EXPECT_GE(s.broker.handle->stops(), 1);
    EXPECT_EQ(s.broker.handle->calls().back(), "disconnect");
    EXPECT_TRUE(s.broker.handle->stopped_before_disconnect);
    EXPECT_FALSE(s.log_end()) << "the order log outlived the session";
    ASSERT_TRUE(end->wait(30s));
    EXPECT_EQ(OrderDb(s.db_path()).value("SELECT order_id FROM orders"), "BEFORE");
    EXPECT_EQ(s.h.call("place_order", market_buy()).error, "Not connected");
    // The trader connects again by hand; the new session is whole.
    ASSERT_TRUE(s.h.call("connect_broker").ok);
    EXPECT_TRUE(s.log_end());
    EXPECT_TRUE(s.broker.sender(1)->send(BrokerEvent::Idle{}));
    ASSERT_TRUE(s.disconnect().ok);
    EXPECT_EQ(payloads(s.h, "connection-status").back(),
              R"({"connected":false,"account":null,"status":"Disconnected"})");
  }
}

// A pump whose session is no longer the stored one (a disconnect and a new connect came between)
// ends without touching the session in place; a stopped session's loss is an ordinary end.
TEST(LostLink, OnlyItsOwnLiveSessionEnds) {
  Session s;
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  auto streamer = std::make_unique<FakeStreamer>();
  auto stray = streamer->sender();
  trading::SessionStop other{false};
  auto pump = std::async(std::launch::async, [&] {
    return trading::run_event_pump(*shell_services(s.h.shell), *s.h.state(), std::move(streamer), other);
  });
  ASSERT_TRUE(stray->send(BrokerEvent::ConnectionLost{"elsewhere"}));
  stray.reset();
  ASSERT_EQ(pump.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(block_on(copy_of(s.h.state()->broker_connected)));
  EXPECT_TRUE(block_on(copy_of(s.h.state()->broker_handle)));
  EXPECT_EQ(s.broker.handle->stops(), 0);
  EXPECT_EQ(s.count("connection-status"), 1u);
  EXPECT_TRUE(s.broker.sender(0)->send(BrokerEvent::Idle{})) << "the stored session's pump ended";

  // After the trader's disconnect, the same session's loss report is no news.
  auto tx = s.broker.sender(0);
  ASSERT_TRUE(s.disconnect().ok);
  (void)tx->send(BrokerEvent::ConnectionLost{"late"});
  ASSERT_TRUE(eventually([&] { return !tx->send(BrokerEvent::Idle{}); }));
  for (const auto& p : payloads(s.h, "connection-status")) EXPECT_EQ(p.find("Connection lost"), std::string::npos) << p;
}

// Mend: the disconnect stops the handle's traffic before it waits for anything, and does not
// queue its own disconnect behind the blocking pool's stalled calls: with ten orders stalled it
// answers within seconds; the stalled ones answer the adapter's error, and the ones still queued
// for the pool (they had taken the handle) never reach the adapter.
TEST(DisconnectBroker, TenStalledOrdersDoNotHoldItBackAndNothingLeavesAfterIt) {
  Session s;
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  auto handle = s.broker.handle;
  handle->clear();
  handle->stall_orders = true;
  const auto held = handle.use_count();
  std::vector<std::future<Answer>> orders;
  for (int i = 0; i < 10; ++i) {
    orders.push_back(std::async(std::launch::async, [&s] { return s.h.call("place_order", market_buy()); }));
  }
  // The blocking pool's eight threads are all stalled; two orders wait for a thread.
  ASSERT_TRUE(handle->wait_stalled(8));
  // Every order command holds the handle twice once its call is handed to the pool (its own
  // reference and the call's): the last two have taken it too.
  ASSERT_TRUE(eventually([&] { return handle.use_count() >= held + 20; }));
  const auto asked = std::chrono::steady_clock::now();
  auto d = s.h.call("disconnect_broker");
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(d.ok);
  EXPECT_LT(took, 20s) << "the disconnect waited for the stalled calls";
  EXPECT_GE(handle->stops(), 1);
  EXPECT_TRUE(handle->stopped_before_disconnect);
  std::size_t aborted = 0;
  std::size_t not_sent = 0;
  for (auto& o : orders) {
    auto a = o.get();
    EXPECT_FALSE(a.ok);
    aborted += a.error == "broker error: Order aborted: the broker session has ended";
    not_sent += a.error == "broker error: Order not sent: the broker session has ended";
  }
  EXPECT_EQ(aborted, 8u);
  EXPECT_EQ(not_sent, 2u);
  std::size_t placed = 0;
  for (const auto& c : handle->calls()) placed += c.rfind("place_order", 0) == 0;
  EXPECT_EQ(placed, 8u) << "an order reached the adapter after the disconnect";
}

// Events of the page from the last "connection-status" {connected false} on; none when there is
// no such status.
std::vector<platform::shell::MemoryShell::Event> events_after_last_end(Harness& h) {
  auto events = h.shell->events();
  for (std::size_t i = events.size(); i-- > 0;) {
    if (events[i].name == "connection-status" && nlohmann::json::parse(events[i].payload_json)["connected"] == false) {
      return {events.begin() + static_cast<std::ptrdiff_t>(i) + 1, events.end()};
    }
  }
  ADD_FAILURE() << "the page was never told the session ended";
  return {};
}

// Nothing that shows a session live: no "connection-status" {connected true}, no "state-update".
void expect_nothing_live(const std::vector<platform::shell::MemoryShell::Event>& events) {
  for (const auto& e : events) {
    EXPECT_NE(e.name, "state-update") << "a session's state was shown after its end";
    if (e.name == "connection-status") {
      EXPECT_EQ(nlohmann::json::parse(e.payload_json)["connected"], false)
          << "shown live after its end: " << e.payload_json;
    }
  }
}

constexpr std::string_view kEnded = " not sent: the broker session has ended";

// Mend: a deaf TWS holds the blocking pool's eight threads with symbol searches; an account switch,
// an order, a close, a cancel and a locate request queue behind them, then the trader disconnects.
// When the searches give up, nothing queued reaches the adapter, each answers that it was not sent,
// and the page, told "Disconnected", hears nothing live of that session again.
TEST(DisconnectBroker, CommandsQueuedBehindStalledCallsNeitherActNorSpeakAfterIt) {
  Session s;
  s.broker.initial.apply(BrokerEvent::AccountsUpdated{account("ACC"), {account("ACC"), account("DU7002")}});
  auto handle = s.broker.handle;
  handle->positions = std::vector<tessiv_core::Position>{position("AAPL", 100)};
  handle->suggestions = std::vector<tessiv_core::SymbolSuggest>{{"1", "NVDA", "Nvidia", "STOCK"}};
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  handle->clear();
  handle->searches.on = true;
  std::vector<std::future<Answer>> searches;
  for (int i = 0; i < 8; ++i) {
    searches.push_back(std::async(std::launch::async, [&s, i] {
      return s.h.call("search_symbol", Json{{"query", fmt::format("NV{}", i)}});
    }));
  }
  ASSERT_TRUE(handle->searches.wait_held(8));
  const auto held = handle.use_count();

  struct Queued {
    std::string command;
    Json args;
    std::string error;
  };
  const std::vector<Queued> queued = {
      {"switch_account", Json{{"accountId", "DU7002"}},
       fmt::format("Switch failed: broker error: Account switch{}", kEnded)},
      {"place_order", market_buy(), fmt::format("broker error: Order{}", kEnded)},
      {"close_symbol_position", Json{{"symbol", "AAPL"}, {"fraction", 1}},
       fmt::format("broker error: Order{}", kEnded)},
      {"cancel_order", Json{{"orderChainId", "CH-1"}}, fmt::format("broker error: Cancel{}", kEnded)},
      {"request_short_locate", Json{{"symbol", "GME"}, {"quantity", 100}, {"destination", "LOCA"}},
       fmt::format("broker error: Short-locate request{}", kEnded)},
  };
  std::vector<std::future<Answer>> answers;
  for (const auto& q : queued) {
    answers.push_back(std::async(std::launch::async, [&s, &q] { return s.h.call(q.command, q.args); }));
  }
  // Each queued command holds the handle twice once its call waits for the pool (its own
  // reference and the call's).
  ASSERT_TRUE(eventually([&] { return handle.use_count() >= held + 2 * static_cast<long>(queued.size()); }));
  ASSERT_TRUE(s.disconnect().ok);

  handle->searches.release();  // the searches give up
  for (auto& a : searches) (void)a.get();
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(answers[i].get().error, queued[i].error) << queued[i].command;
  }
  for (const auto& c : handle->calls()) {
    EXPECT_TRUE(c.rfind("search_symbol", 0) == 0 || c == "disconnect") << "reached the adapter after the stop: " << c;
  }
  expect_nothing_live(events_after_last_end(s.h));
}

// Mend: what a command learns once its session has ended is dropped. An account switch that the
// adapter answers after the disconnect is neither announced nor refreshed, and answers that the
// session ended; a refresh whose lists come in after the session's stop applies and sends nothing.
TEST(DisconnectBroker, WhatACommandLearnsAfterTheEndIsDropped) {
  {
    SCOPED_TRACE("switch answered after the disconnect");
    Session s;
    s.broker.initial.apply(BrokerEvent::AccountsUpdated{account("ACC"), {account("ACC"), account("DU7002")}});
    ASSERT_TRUE(s.h.call("connect_broker").ok);
    auto handle = s.broker.handle;
    handle->clear();
    handle->switches.on = true;
    auto switching = std::async(std::launch::async, [&s] {
      return s.h.call("switch_account", Json{{"accountId", "DU7002"}});
    });
    ASSERT_TRUE(handle->switches.wait_held(1));
    ASSERT_TRUE(s.disconnect().ok);
    handle->switches.release();  // the adapter's switch succeeds, late
    EXPECT_EQ(switching.get().error, "Switch failed: the broker session has ended");
    EXPECT_EQ(handle->calls(), (std::vector<std::string>{"switch_account DU7002", "disconnect"}));
    expect_nothing_live(events_after_last_end(s.h));
  }
  {
    SCOPED_TRACE("refresh answered while the disconnect runs");
    Session s;
    ASSERT_TRUE(s.h.call("connect_broker").ok);
    auto handle = s.broker.handle;
    handle->positions = std::vector<tessiv_core::Position>{position("LATE", 5)};
    handle->fetches.on = true;
    handle->disconnects.on = true;
    auto refreshing = std::async(std::launch::async, [&s] { return s.h.call("refresh"); });
    ASSERT_TRUE(handle->fetches.wait_held(1));
    const auto before = s.h.shell->events().size();
    auto disconnecting = std::async(std::launch::async, [&s] { return s.disconnect(); });
    // The session is stopped (the adapter's disconnect comes after that); the page is not told yet.
    ASSERT_TRUE(handle->disconnects.wait_held(1));
    handle->fetches.release();
    EXPECT_TRUE(refreshing.get().ok);
    handle->disconnects.release();
    ASSERT_TRUE(disconnecting.get().ok);
    auto events = s.h.shell->events();
    expect_nothing_live({events.begin() + static_cast<std::ptrdiff_t>(before), events.end()});
    EXPECT_TRUE(s.state()->positions().empty()) << "an ended session's lists were applied";
  }
}

// Mend: an order log that cannot be opened, or a batch that cannot be written, is shown to the
// trader once per kind of failure and cleared once writing works again; trading goes on.
TEST(OrderLogStatus, TroubleIsShownOnceAndClearedWhenWritingWorks) {
  Session s;
  std::filesystem::create_directories(s.db_path());  // a folder where the database should be
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  ASSERT_TRUE(wait_event(s.h, "order-log-status", [](const nlohmann::json&) { return true; }));
  auto status = payloads(s.h, "order-log-status");
  ASSERT_EQ(status.size(), 1u);
  auto warning = nlohmann::json::parse(status[0]);
  EXPECT_EQ(warning["ok"], false);
  EXPECT_EQ(warning["message"].get<std::string>().rfind("Order log not written: Failed to open orders DB: ", 0), 0u)
      << warning;
  EXPECT_TRUE(s.h.call("place_order", market_buy()).ok) << "the log stopped trading";
  ASSERT_TRUE(s.disconnect().ok);

  // The next session's log opens: the warning goes, and writes follow.
  std::filesystem::remove(s.db_path());
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  ASSERT_TRUE(wait_event(s.h, "order-log-status", [](const nlohmann::json& p) { return p["ok"] == true; }));
  EXPECT_EQ(payloads(s.h, "order-log-status").back(), R"({"ok":true,"message":null})");
  auto tx = s.broker.sender(1);
  ASSERT_TRUE(tx->send(BrokerEvent::OrdersUpdated{"ACC", {order("W1", 1)}}));
  ASSERT_TRUE(eventually([&] {
    if (!std::filesystem::exists(s.db_path())) return false;
    OrderDb db(s.db_path());
    return db.value("SELECT count(*) FROM sqlite_master WHERE name = 'orders'") == "1" &&
           db.value("SELECT count(*) FROM orders") == "1";
  }));

  // Batches fail while the table is away: one warning for all of them.
  {
    OrderDb db(s.db_path());
    db.exec("ALTER TABLE orders RENAME TO orders_away");
  }
  ASSERT_TRUE(tx->send(BrokerEvent::OrdersUpdated{"ACC", {order("W2", 1)}}));
  ASSERT_TRUE(eventually([&] { return payloads(s.h, "order-log-status").size() == 3; }));
  status = payloads(s.h, "order-log-status");
  EXPECT_EQ(status[2].rfind(R"({"ok":false,"message":"Order log write failed: )", 0), 0u) << status[2];
  ASSERT_TRUE(tx->send(BrokerEvent::OrdersUpdated{"ACC", {order("W3", 1)}}));
  ASSERT_TRUE(tx->send(BrokerEvent::OrdersUpdated{"ACC", {order("W4", 1)}}));

  // The table is back: the next batch is written and the warning goes.
  {
    OrderDb db(s.db_path());
    db.exec("ALTER TABLE orders_away RENAME TO orders");
  }
  // (W3 and W4 may still be queued when the table comes back, and be the batch that clears the
  // warning: W5 is waited for itself, since the disconnect drops what the pump has not taken yet.)
  ASSERT_TRUE(tx->send(BrokerEvent::OrdersUpdated{"ACC", {order("W5", 1)}}));
  ASSERT_TRUE(eventually(
      [&] { return OrderDb(s.db_path()).value("SELECT count(*) FROM orders WHERE order_id = 'W5'") == "1"; }));
  ASSERT_TRUE(eventually([&] { return payloads(s.h, "order-log-status").size() >= 4; }));
  status = payloads(s.h, "order-log-status");
  ASSERT_EQ(status.size(), 4u) << "a failure of the same kind was shown again";
  EXPECT_EQ(status[3], R"({"ok":true,"message":null})");
  ASSERT_TRUE(s.disconnect().ok);
}

// Mend: the orders a broker reports in its initial state (DXtrade reports them there and not
// again) are logged once the session's log is in place.
TEST(ConnectBroker, TheOrdersTheBrokerHadAtConnectAreLogged) {
  Session s;
  s.broker.handle = std::make_shared<FakeHandle>("dxtrade");
  s.h.state()->broker_connector = s.broker.connector();
  s.broker.initial.apply(BrokerEvent::OrdersUpdated{"ACC", {order("AT-CONNECT", 2), order("PLAIN")}});
  ASSERT_TRUE(s.h.call("connect_broker").ok);
  ASSERT_TRUE(s.disconnect().ok);
  EXPECT_EQ(OrderDb(s.db_path()).rows("SELECT account_id, order_id FROM orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"ACC", "AT-CONNECT"}, {"ACC", "PLAIN"}}));
}

}  // namespace
}  // namespace tessiv2::testing
