// The "quic-tunnel" feed of the market-data service: its refusals, and a TWS reached through
// the test relay's tunnel, end to end to the page's events.
#include <algorithm>

#include <testkit/relay/tunnel_relay.hpp>
#include <testkit/tws/fake_tws.hpp>

#include "market_harness.hpp"
#include "tessiv2/build_info.hpp"

namespace tessiv2::testing {
namespace {

config::Tessiv2Config tunnel_config(std::string quic_url, std::string ibkr_host) {
  config::Tessiv2Config c;
  c.l2.protocol = "quic-tunnel";
  c.l2.tunnel_quic_url = std::move(quic_url);
  c.l2.tunnel_ibkr_host = std::move(ibkr_host);
  return c;
}

TEST(MarketTunnel, SettingsAreCheckedBeforeAnythingStarts) {
  struct Case {
    std::optional<std::string> key;
    std::string host;
    const char* error;
  } cases[] = {
      {std::nullopt, "tws.internal:4002", "API key is required for quic-tunnel mode"},
      {"key-1", "", "Tunnel IBKR Host is required for quic-tunnel mode"},
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"connect_symbol", "connect_l1"}) {
      SCOPED_TRACE(std::string(cmd) + " host=" + c.host);
      ScratchHome home;
      MarketHarness h(tunnel_config("quic://127.0.0.1:1", c.host));
      if (c.key) {
        ASSERT_TRUE(config::l2_keyring_set(h.store, *c.key).has_value());
      }
      auto a = h.call(cmd, {{"symbol", " ibm "}});
      EXPECT_EQ(a.error, c.error);
      EXPECT_EQ(block_on(copy_of(h.state()->l2_symbol)), "IBM");
      EXPECT_FALSE(block_on(copy_of(h.state()->l2_connected)));
      EXPECT_EQ(h.task_handles(), std::vector<bool>(6, false));
      EXPECT_TRUE(h.shell->payloads("l2-connection-status").empty());
      EXPECT_EQ(h.shell->payloads("depth-status"), std::vector<std::string>{Json(c.error).dump()});
      EXPECT_EQ(h.title(), std::string(kWindowTitle));
    }
  }
}

// A TWS behind the test relay's tunnel: the scripted symbol's rows, trade and company data.
testkit::tws::Options scripted_tws() {
  namespace ft = testkit::tws;
  auto row = [](int position, int side, std::string price, std::string size, std::string maker) {
    ft::DepthScriptRow r;
    r.position = position;
    r.side = side;
    r.price = std::move(price);
    r.size = std::move(size);
    r.market_maker = std::move(maker);
    return r;
  };
  ft::MarketScript m;
  m.depth = {row(0, 1, "10.00", "100", "NSDQ"), row(1, 1, "9.99", "200", "ARCA"), row(0, 0, "10.01", "300", "NSDQ")};
  ft::TradeScriptRow trade;
  trade.time = 45296;
  trade.price = "10.05";
  trade.size = "25";
  trade.exchange = "NYSE";
  m.trades = {trade};
  ft::TickScriptRow volume, rt;
  volume.tick_type = 8;
  volume.value = "800";
  rt.tick_type = 48;
  rt.value = "10.0;25;1;800;10.005;false";
  rt.text = true;
  m.ticks = {volume, rt};
  ft::ContractRow contract;
  contract.contract_id = 272093;
  contract.symbol = "MSFT";
  contract.long_name = "MICROSOFT CORP";
  contract.industry = "Technology";
  contract.category = "Software";
  ft::Options o;
  o.markets["MSFT"] = m;
  o.contracts["MSFT"] = {contract};
  return o;
}

struct Tunnel {
  explicit Tunnel(std::uint16_t tws_port) {
    tr::TunnelRelayOptions o;
    o.cert_file = ca.server().cert.string();
    o.key_file = ca.server().key.string();
    o.api_key = "key-1";
    tr::TunnelService ibkr;
    ibkr.port = tws_port;
    o.services["ibkr"] = ibkr;
    relay = std::make_unique<tr::TunnelRelay>(std::move(o));
  }
  testkit::tls::TestCa ca = testkit::tls::TestCa::make();
  std::unique_ptr<tr::TunnelRelay> relay;
};

// Not run yet: enable once it has passed against the test relay's tunnel mode.
TEST(MarketTunnel, ATwsThroughTheTunnelReachesThePage) {
  ScratchHome home;
  testkit::tws::FakeTws tws(scripted_tws());
  Tunnel tunnel(tws.port());
  MarketHarness h(tunnel_config(tunnel.relay->url(), "tws.internal:4002"), tunnel.ca.ca().cert.string());
  ASSERT_TRUE(config::l2_keyring_set(h.store, "key-1").has_value());
  ASSERT_TRUE(h.call("connect_l2", {{"symbol", "msft"}, {"depth", 20}}).ok);
  EXPECT_EQ(h.shell->payloads("l2-connection-status").back(),
            R"({"connected":true,"symbol":"MSFT","protocol":"quic-tunnel","level":"l2"})");
  EXPECT_EQ(h.title(), std::string("MSFT \u2014 ") + std::string(kWindowTitle));

  auto depth = h.shell->wait_payload("depth-update", [](const Json& j) { return j["update_count"] == 3; });
  ASSERT_TRUE(depth);
  EXPECT_EQ((*depth)["best_bid"], 10.0);
  EXPECT_EQ((*depth)["best_ask"], 10.01);
  auto trade = h.shell->wait_payload("trade-update", [](const Json&) { return true; });
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->dump(), R"({"time":"12:34:56","price":10.05,"size":25,"exchange":"NYSE"})");
  auto info = h.shell->wait_payload("company-info", [](const Json&) { return true; });
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["long_name"], "MICROSOFT CORP");
  // Depth 20 is the page's level count; TWS is still asked for the link's 10 rows.
  auto depth_req = tws.wait_for_request(testkit::tws::MarketRequest::Kind::Depth);
  ASSERT_TRUE(depth_req);
  EXPECT_EQ(depth_req->fields.at(15), "10");
  // No limit bands through the tunnel: that task ends at once; the status task stays for the
  // link's reports.
  ASSERT_TRUE(
      h.shell->wait([&] { return h.task_handles() == std::vector<bool>{true, true, true, false, true, false}; }, 20s));

  // A stop ends the tunnel and the link; a level-1 connect then opens new ones: TWS is asked for
  // trades again, never for depth.
  ASSERT_TRUE(h.call("disconnect_l2").ok);
  EXPECT_EQ(h.task_handles(), std::vector<bool>(6, false));
  ASSERT_TRUE(h.call("connect_l1", {{"symbol", "MSFT"}}).ok);
  EXPECT_EQ(h.shell->payloads("l2-connection-status").back(),
            R"({"connected":true,"symbol":"MSFT","protocol":"quic-tunnel","level":"l1"})");
  ASSERT_TRUE(h.shell->wait_count("trade-update", 2));
  ASSERT_TRUE(tws.wait_for_request(testkit::tws::MarketRequest::Kind::Trades, 1));
  EXPECT_EQ(tws.connections(), 2);
  EXPECT_FALSE(tws.wait_for_request(testkit::tws::MarketRequest::Kind::Depth, 1, 0ms));
  ASSERT_TRUE(h.call("disconnect_l2").ok);
}

// Not run yet: enable once it has passed against the test relay's tunnel mode.
TEST(MarketTunnel, ATwsRefusingEveryClientIdFailsTheConnect) {
  ScratchHome home;
  testkit::tws::Options o;
  for (int id = 1100; id < 1110; ++id) o.refused_client_ids.insert(id);
  testkit::tws::FakeTws tws(o);
  Tunnel tunnel(tws.port());
  MarketHarness h(tunnel_config(tunnel.relay->url(), "tws.internal:4002"), tunnel.ca.ca().cert.string());
  ASSERT_TRUE(config::l2_keyring_set(h.store, "key-1").has_value());
  struct Case {
    const char* cmd;
    const char* prefix;
  } cases[] = {{"connect_symbol", "IBKR connect via tunnel failed: "},
               {"connect_l1", "IBKR L1 connect via tunnel failed: "}};
  for (const auto& c : cases) {
    auto a = h.call(c.cmd, {{"symbol", "MSFT"}});
    EXPECT_EQ(a.error.rfind(c.prefix, 0), 0u) << a.error;
    EXPECT_NE(a.error.find("326"), std::string::npos) << a.error;
    EXPECT_FALSE(block_on(copy_of(h.state()->l2_connected)));
    EXPECT_TRUE(h.shell->payloads("l2-connection-status").empty());
    EXPECT_EQ(h.shell->last("depth-status"), Json(a.error).dump());
  }
  EXPECT_EQ(tws.connections(), 20);
}

// The scripted MSFT book of three bids and one ask, its trade, and no ticks.
testkit::tws::Options three_bid_tws() {
  auto o = scripted_tws();
  auto& depth = o.markets["MSFT"].depth;
  depth = {depth[0], depth[1], depth[0], depth[2]};
  depth[2].position = 2;
  depth[2].price = "9.98";
  o.markets["MSFT"].ticks.clear();
  return o;
}

struct TunnelFeedFixture {
  explicit TunnelFeedFixture(testkit::tws::Options o)
      : tws(std::move(o)),
        tunnel(tws.port()),
        h(tunnel_config(tunnel.relay->url(), "tws.internal:4002"), tunnel.ca.ca().cert.string()) {
    EXPECT_TRUE(config::l2_keyring_set(h.store, "key-1").has_value());
  }
  // The ids of the feed's three requests at TWS.
  struct Requests {
    std::int32_t depth = 0;
    std::int32_t trades = 0;
    std::int32_t ticks = 0;
  };
  // Connects MSFT and waits for the scripted book; answers the ids of the three requests.
  std::optional<Requests> connect() {
    using Kind = testkit::tws::MarketRequest::Kind;
    if (!h.call("connect_l2", {{"symbol", "MSFT"}, {"depth", 10}}).ok) return std::nullopt;
    if (!h.shell->wait_payload("depth-update", [](const Json& j) { return j["update_count"] == 4; })) {
      return std::nullopt;
    }
    auto depth = tws.wait_for_request(Kind::Depth);
    auto trades = tws.wait_for_request(Kind::Trades);
    auto ticks = tws.wait_for_request(Kind::MarketData);
    if (!depth || !trades || !ticks) return std::nullopt;
    return Requests{depth->request_id, trades->request_id, ticks->request_id};
  }
  ScratchHome home;
  testkit::tws::FakeTws tws;
  Tunnel tunnel;
  MarketHarness h;
};

double price_of(const Json& level) { return level["price"].get<double>(); }

// TWS's warnings about a request leave every stream running; its book reset empties the book,
// so only the rows sent after it are shown.
TEST(MarketTunnel, TwsWarningsKeepTheFeedAndABookResetEmptiesTheBook) {
  TunnelFeedFixture f(three_bid_tws());
  const auto ids = f.connect();
  ASSERT_TRUE(ids);
  const std::int32_t depth_id = ids->depth;
  ASSERT_TRUE(f.h.shell->wait_count("trade-update", 1));

  for (std::int32_t id : {depth_id, ids->trades, ids->ticks}) {
    f.tws.push_error(id, 10167, "Requested market data is not subscribed. Displaying delayed market data.");
    f.tws.push_error(id, 10090, "Part of requested market data is not subscribed.");
  }
  f.tws.push_trade(ids->trades, 45300, "20.00", "10", 0, "NYSE", "");
  f.tws.push_error(depth_id, 317,
                   "Market depth data has been RESET. Please empty deep book contents before applying any new "
                   "entries.");
  f.tws.push_depth_l2(depth_id, 0, "NSDQ", 0, 1, "20.00", "100", true);
  f.tws.push_depth_l2(depth_id, 1, "ARCA", 0, 1, "19.99", "200", true);
  f.tws.push_depth_l2(depth_id, 0, "NSDQ", 0, 0, "20.01", "300", true);

  // The first event holding the new ask holds every row sent before it.
  auto after = f.h.shell->wait_payload("depth-update", [](const Json& j) { return j["best_ask"] == 20.01; });
  ASSERT_TRUE(after);
  ASSERT_EQ((*after)["bids"].size(), 2u) << after->dump();
  EXPECT_EQ(price_of((*after)["bids"][0]), 20.0);
  EXPECT_EQ(price_of((*after)["bids"][1]), 19.99);
  ASSERT_EQ((*after)["asks"].size(), 1u);
  EXPECT_NEAR((*after)["spread"].get<double>(), 0.01, 1e-9);
  ASSERT_TRUE(f.h.shell->wait_count("trade-update", 2));

  // Still one feed, reported connected once, and nothing reported stopped.
  EXPECT_EQ(f.h.shell->payloads("l2-connection-status").size(), 1u);
  EXPECT_TRUE(f.h.shell->payloads("depth-status").empty());
  EXPECT_TRUE(block_on(copy_of(f.h.state()->l2_connected)));
  ASSERT_TRUE(f.h.call("disconnect_l2").ok);
}

// An error that ends a request at TWS ends its stream, and the page is told which stream of
// which symbol stopped and why; the depth stream's end also reports the feed disconnected.
TEST(MarketTunnel, AnErrorEndingARequestTellsThePageWhichStreamStopped) {
  TunnelFeedFixture f(three_bid_tws());
  const auto ids = f.connect();
  ASSERT_TRUE(ids);
  const std::int32_t depth_id = ids->depth;
  struct Case {
    std::int32_t id;
    std::int32_t code;
    const char* message;
    const char* status;
  } cases[] = {
      {ids->ticks, 354, "Requested market data is not subscribed.",
       "RT Volume stream ended for MSFT: TWS error 354: Requested market data is not subscribed."},
      {ids->trades, 10189, "Failed to request tick-by-tick data.",
       "Trade tick stream ended for MSFT: TWS error 10189: Failed to request tick-by-tick data."},
      {depth_id, 10092, "Deep market data is not supported for this combination of security/exchange",
       "Market depth stream ended for MSFT: TWS error 10092: Deep market data is not supported for this "
       "combination of security/exchange"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    f.tws.push_error(c.id, c.code, c.message);
    ASSERT_TRUE(f.h.shell->wait_count("depth-status", ++n));
    EXPECT_EQ(f.h.shell->payloads("depth-status").back(), Json(c.status).dump());
  }
  ASSERT_TRUE(f.h.shell->wait_count("l2-connection-status", 2));
  EXPECT_EQ(f.h.shell->payloads("l2-connection-status").back(), R"({"connected":false,"symbol":"MSFT","protocol":null})");
  ASSERT_TRUE(f.h.call("disconnect_l2").ok);
}

// A relay that refuses the tunnel (the key, or the service) fails the connect with the relay's
// reply, never with the key, rather than with the closed connection that the TWS link saw.
TEST(MarketTunnel, ARefusedTunnelSaysWhyTheConnectFailed) {
  struct Case {
    const char* name;
    std::string key;
    std::string auth_reply;
    bool refuse_service;
    std::string error;
  } cases[] = {
      {"wrong key", "wrong-key", "", false,
       R"(IBKR connect via tunnel failed: Tunnel auth failed: {"error":"invalid api key","status":"error"})"},
      {"key echoed", "wrong-key", R"({"status":"error","error":"key wrong-key revoked"})", false,
       R"(IBKR connect via tunnel failed: Tunnel auth failed: {"status":"error","error":"key *** revoked"})"},
      {"service refused", "key-1", "", true,
       R"(IBKR connect via tunnel failed: Tunnel handshake failed: {"error":"service refused","status":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    testkit::tws::FakeTws tws(scripted_tws());
    testkit::tls::TestCa ca = testkit::tls::TestCa::make();
    tr::TunnelRelayOptions o;
    o.cert_file = ca.server().cert.string();
    o.key_file = ca.server().key.string();
    o.api_key = "key-1";
    o.auth_reply = c.auth_reply;
    tr::TunnelService ibkr;
    ibkr.port = tws.port();
    ibkr.refuse = c.refuse_service;
    o.services["ibkr"] = ibkr;
    tr::TunnelRelay relay(std::move(o));
    MarketHarness h(tunnel_config(relay.url(), "tws.internal:4002"), ca.ca().cert.string());
    ASSERT_TRUE(config::l2_keyring_set(h.store, c.key).has_value());
    auto a = h.call("connect_l2", {{"symbol", "MSFT"}, {"depth", 10}});
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.error.find("wrong-key"), std::string::npos);
    EXPECT_EQ(tws.connections(), 0);
    EXPECT_TRUE(h.shell->payloads("l2-connection-status").empty());
    EXPECT_EQ(h.shell->payloads("depth-status"), std::vector<std::string>{Json(c.error).dump()});
  }
}

// A switch that fails once the running feed has been stopped (the relay no longer takes the stored
// key): the page is told that the old feed stopped and why the new one did not come, and sees
// nothing of the old feed after that.
TEST(MarketTunnel, AFailedSwitchLeavesThePageToldNotConnectedAndWhy) {
  TunnelFeedFixture f(three_bid_tws());
  ASSERT_TRUE(f.connect());
  ASSERT_TRUE(config::l2_keyring_set(f.h.store, "wrong-key").has_value());
  auto a = f.h.call("connect_l1", {{"symbol", "MSFT"}});
  const std::string error =
      R"(IBKR L1 connect via tunnel failed: Tunnel auth failed: {"error":"invalid api key","status":"error"})";
  EXPECT_EQ(a.error, error);
  const std::string stopped = R"({"connected":false,"symbol":"MSFT","protocol":null})";
  EXPECT_EQ(f.h.shell->payloads("l2-connection-status"),
            (std::vector<std::string>{R"({"connected":true,"symbol":"MSFT","protocol":"quic-tunnel","level":"l2"})",
                                      stopped}));
  const auto events = f.h.shell->events();
  const auto stop = std::find_if(events.begin(), events.end(), [&](const auto& e) {
    return e.name == "l2-connection-status" && e.payload_json == stopped;
  });
  ASSERT_TRUE(stop != events.end()) << "the stop of the running feed reported";
  for (auto e = std::next(stop); e != events.end(); ++e)
    EXPECT_NE(e->name, "depth-update") << "the old book after the stop: " << e->payload_json;
  EXPECT_EQ(f.h.shell->last("depth-status"), Json(error).dump());
  EXPECT_FALSE(block_on(copy_of(f.h.state()->l2_connected)));
  EXPECT_TRUE(f.h.no_feed_handles());
  EXPECT_EQ(f.h.task_handles(), std::vector<bool>(6, false));
}

// A disconnect while the connect waits for a TWS that never answers its greeting ends the
// connect at once (not after the link's 10 s attempt limit), and the tunnel with it.
TEST(MarketTunnel, ADisconnectEndsAPendingConnect) {
  ScratchHome home;
  testkit::tws::Options silent;
  silent.handshake = testkit::tws::Options::Handshake::Silent;
  testkit::tws::FakeTws tws(silent);
  Tunnel tunnel(tws.port());
  MarketHarness h(tunnel_config(tunnel.relay->url(), "tws.internal:4002"), tunnel.ca.ca().cert.string());
  ASSERT_TRUE(config::l2_keyring_set(h.store, "key-1").has_value());
  auto connecting = h.start("connect_l2", {{"symbol", "MSFT"}, {"depth", 10}});
  // The greeting has crossed the tunnel: the link waits for TWS's answer.
  for (int i = 0; i < 2000 && tws.greeting().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(tws.greeting().empty());
  ASSERT_TRUE(h.call("disconnect_l2").ok);
  ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(connecting.get().error, "L2 connect of MSFT cancelled by disconnect");
  EXPECT_EQ(h.shell->payloads("l2-connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":"MSFT","protocol":null})"});
  EXPECT_FALSE(block_on(copy_of(h.state()->l2_connected)));
  EXPECT_EQ(h.task_handles(), std::vector<bool>(6, false));
  // The tunnel has shut: its QUIC connection closed by us.
  EXPECT_TRUE(tunnel.relay->recorder().wait_event(0, "closed:0:shutdown", 20s));
  EXPECT_EQ(tws.connections(), 1);
}

}  // namespace
}  // namespace tessiv2::testing
