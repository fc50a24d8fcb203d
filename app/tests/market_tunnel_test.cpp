// The "quic-tunnel" feed of the market-data service: its refusals, and a TWS reached through
// the test relay's tunnel, end to end to the page's events.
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
  // No status and no limit bands through the tunnel: those tasks end at once.
  ASSERT_TRUE(
      h.shell->wait([&] { return h.task_handles() == std::vector<bool>{true, true, true, false, false, false}; }, 20s));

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
  }
  EXPECT_EQ(tws.connections(), 20);
}

}  // namespace
}  // namespace tessiv2::testing
