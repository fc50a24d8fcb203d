// The market-data commands through the real dispatcher and market-data service, against the
// test relay over WebSocket and QUIC.
#include <thread>

#include <gmock/gmock.h>
#include <testkit/relay/udp_gate.hpp>

#include "market_harness.hpp"
#include "tessiv2/build_info.hpp"

namespace tessiv2::testing {
namespace {

const std::string kQuicOk = R"({"status":"ok"})";
const std::vector<bool> kNoTasks(6, false);

// The relay greeting of each transport, then `rest`.
tr::Script greeting(bool quic, int lines, tr::Script rest) {
  tr::Script s = quic ? tr::Script{tr::expect(), tr::text(kQuicOk), tr::expect(lines)} : tr::Script{tr::expect(lines)};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// One envelope on the transport's data path (a stream frame on QUIC: datagrams may be lost).
tr::Step data(bool quic, std::string envelope) {
  return quic ? tr::frame(std::move(envelope)) : tr::binary(std::move(envelope));
}

env::Depth row(std::uint64_t seq, std::int32_t pos, std::string side, double price, std::int64_t size, std::string ex,
               std::string symbol = "MSFT") {
  return env::Depth{seq, std::move(symbol), pos, 0, std::move(side), price, size, std::move(ex)};
}

// What the page is told of MSFT's feed: connected (the connect, or a connection after a loss), and
// not connected (a stop, or a feed without a connection).
std::string connected_json(const std::string& protocol, const std::string& level, const std::string& symbol = "MSFT") {
  return R"({"connected":true,"symbol":")" + symbol + R"(","protocol":")" + protocol + R"(","level":")" + level +
         R"("})";
}
const std::string kNotConnected = R"({"connected":false,"symbol":"MSFT","protocol":null})";

// A "depth-status" event's payload: the text as a JSON string.
std::string status_event(const std::string& text) { return Json(text).dump(); }

// The status event saying why MSFT's feed lost its connection when the relay closed it (over QUIC
// it is named by whichever of the connection's readers saw the close first).
::testing::Matcher<std::string> closed_by_the_relay(bool quic) {
  using ::testing::EndsWith;
  using ::testing::StartsWith;
  if (!quic) return status_event("L2 WS connection closed by the relay");
  return AllOf(StartsWith(R"("L2 QUIC connection error for MSFT: QUIC )"),
               EndsWith(R"(: closed by peer: application code 0")"));
}

// A relay of either transport with scripted connections (one script each, in order).
struct Relay {
  Relay(bool quic, tr::Script script) : Relay(quic, std::vector<tr::Script>{std::move(script)}) {}
  Relay(bool quic, std::vector<tr::Script> scripts) {
    if (quic) {
      tr::QuicRelayOptions o;
      o.scripts = std::move(scripts);
      o.cert_file = ca.server().cert.string();
      o.key_file = ca.server().key.string();
      q = std::make_unique<tr::QuicRelay>(std::move(o));
    } else {
      w = std::make_unique<tr::WsRelay>(tr::WsRelayOptions{std::move(scripts)});
    }
  }
  std::string url() const { return q ? q->url() : w->url(); }
  const tr::Recorder& recorder() const { return q ? q->recorder() : w->recorder(); }
  testkit::tls::TestCa ca = testkit::tls::TestCa::make();
  std::unique_ptr<tr::QuicRelay> q;
  std::unique_ptr<tr::WsRelay> w;
};

TEST(MarketData, ConnectSymbolStreamsTheBookAndDisconnectStopsEverything) {
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "quic" : "ws");
    ScratchHome home;
    Relay relay(quic, greeting(quic, 1,
                               {data(quic, env::encode(row(1, 0, "bid", 10.0, 100, "NSDQ"))),
                                data(quic, env::encode(row(2, 1, "bid", 9.99, 200, "ARCA"))),
                                data(quic, env::encode(row(3, 2, "bid", 9.99, 50, "BATS"))),
                                data(quic, env::encode(row(4, 0, "ask", 10.01, 300, "NSDQ"))),
                                data(quic, env::encode(row(5, 1, "ask", 10.02, 100, "ARCA")))}));
    const std::string protocol = quic ? "quic" : "ws";
    MarketHarness h(relay_config(protocol, relay.url()), relay.ca.ca().cert.string());

    auto a = h.call("connect_symbol", {{"symbol", " msft\t"}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, Json());
    EXPECT_EQ(h.shell->payloads("l2-connection-status"),
              std::vector<std::string>{R"({"connected":true,"symbol":"MSFT","protocol":")" + protocol +
                                       R"(","level":"l2"})"});
    EXPECT_EQ(h.title(), std::string("MSFT \u2014 ") + std::string(kWindowTitle));
    EXPECT_EQ(h.task_handles(), std::vector<bool>(6, true));

    auto full = h.shell->wait_payload("depth-update", [](const Json& j) { return j["update_count"] == 5; });
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)["bids"].dump(), R"([{"price":10,"total_size":100,"exchanges":[["NSDQ",100]]},)"
                                      R"({"price":9.99,"total_size":250,"exchanges":[["ARCA",200],["BATS",50]]}])");
    EXPECT_EQ((*full)["asks"].dump(), R"([{"price":10.01,"total_size":300,"exchanges":[["NSDQ",300]]},)"
                                      R"({"price":10.02,"total_size":100,"exchanges":[["ARCA",100]]}])");
    EXPECT_EQ((*full)["spread"].get<double>(), 10.01 - 10.0);
    EXPECT_EQ((*full)["best_bid"], 10.0);
    EXPECT_EQ((*full)["best_ask"], 10.01);
    EXPECT_EQ((*full)["pressure"], 350.0 / 400.0);
    EXPECT_EQ(relay.recorder().connection(0).received.back(), R"({"action":"subscribe","symbol":"MSFT"})");

    ASSERT_TRUE(h.call("disconnect_l2").ok);
    EXPECT_EQ(h.shell->payloads("l2-connection-status").back(),
              R"({"connected":false,"symbol":"MSFT","protocol":null})");
    EXPECT_EQ(h.title(), std::string(kWindowTitle));
    EXPECT_EQ(h.task_handles(), kNoTasks);
    EXPECT_FALSE(block_on(copy_of(h.state()->l2_connected)));
    EXPECT_TRUE(relay.recorder().wait_ended(0, 20s)) << "the relay connection ends with the feed";
    const auto updates = h.shell->payloads("depth-update").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.shell->payloads("depth-update").size(), updates) << "nothing after the stop";
  }
}

// The relay connection lost: the page hears of it at once, long before the reconnect, and the new
// connection's book starts empty (no row of the old one survives its first snapshot).
TEST(MarketData, RelayLossIsReportedAtOnceAndTheNextConnectionStartsFromAnEmptyBook) {
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "quic" : "ws");
    ScratchHome home;
    tr::Script first = greeting(quic, 1, {});
    for (int i = 0; i < 5; ++i) first.push_back(data(quic, env::encode(row(1 + i, i, "bid", 10.0 - 0.01 * i, 100, "NSDQ"))));
    first.push_back(data(quic, env::encode(row(6, 0, "ask", 10.01, 100, "NSDQ"))));
    // The relay goes away once the page has been shown the old book (a fixed pause could run out
    // before the depth task's next tick on a busy machine, and the loss empties the book).
    auto old_book_seen = std::make_shared<std::atomic<bool>>(false);
    first.push_back(tr::hold(old_book_seen));
    first.push_back(tr::close());
    Relay relay(quic, {first, greeting(quic, 1,
                                       {data(quic, env::encode(row(1, 0, "bid", 20.0, 10, "NSDQ"))),
                                        data(quic, env::encode(row(2, 1, "bid", 19.99, 10, "NSDQ"))),
                                        data(quic, env::encode(row(3, 0, "ask", 20.01, 10, "NSDQ")))})});
    const std::string protocol = quic ? "quic" : "ws";
    MarketHarness h(relay_config(protocol, relay.url()), relay.ca.ca().cert.string());
    ASSERT_TRUE(h.call("connect_symbol", {{"symbol", "MSFT"}}).ok);
    auto old = h.shell->wait_payload("depth-update", [](const Json& j) { return j["bids"].size() == 5; });
    old_book_seen->store(true);
    ASSERT_TRUE(old);
    EXPECT_EQ((*old)["symbol"], "MSFT");

    ASSERT_TRUE(relay.recorder().wait_received(1, 1, 30s)) << "the reconnect";
    const std::string lost = R"({"connected":false,"symbol":"MSFT","protocol":null})";
    const std::string back = R"({"connected":true,"symbol":"MSFT","protocol":")" + protocol + R"(","level":"l2"})";
    EXPECT_EQ(h.shell->payloads("l2-connection-status").at(1), lost) << "told before the new connection was made";

    auto fresh = h.shell->wait_payload("depth-update", [](const Json& j) { return j["best_ask"] == 20.01; });
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["bids"].dump(), R"([{"price":20,"total_size":10,"exchanges":[["NSDQ",10]]},)"
                                       R"({"price":19.99,"total_size":10,"exchanges":[["NSDQ",10]]}])");
    EXPECT_EQ(h.shell->payloads("l2-connection-status"),
              (std::vector<std::string>{R"({"connected":true,"symbol":"MSFT","protocol":")" + protocol +
                                            R"(","level":"l2"})",
                                        lost, back}));
    // In order: the old book, the loss, nothing while lost, the new connection, only its rows.
    std::vector<std::string> seen;
    for (const auto& e : h.shell->events()) {
      if (e.name == "l2-connection-status") seen.push_back(e.payload_json == lost ? "lost" : "connected");
      if (e.name == "depth-update") {
        const auto j = Json::parse(e.payload_json);
        const double bid = j["best_bid"].is_null() ? 0.0 : j["best_bid"].get<double>();
        const std::string shown = bid >= 19.0 ? "new" : bid > 0.0 ? "old" : "empty";
        if (seen.empty() || seen.back() != shown) seen.push_back(shown);
      }
    }
    if (seen.size() > 4 && seen[4] == "empty") seen.erase(seen.begin() + 4);  // the first rows may come a tick later
    EXPECT_EQ(seen, (std::vector<std::string>{"connected", "old", "lost", "connected", "new"}));
    // Why, once: the feed's own status text.
    EXPECT_THAT(h.shell->payloads("depth-status"), ::testing::ElementsAre(closed_by_the_relay(quic)));
    EXPECT_TRUE(block_on(copy_of(h.state()->l2_connected)));
    ASSERT_TRUE(h.call("disconnect_l2").ok);
  }
}

// A level-1 feed whose relay goes away: the page hears at once that it has no connection, and why,
// long before the next attempt, and hears it connected again when that attempt is taken.
TEST(MarketData, ALevelOneFeedReportsItsLostRelayAtOnceAndItsReturn) {
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "quic" : "ws");
    ScratchHome home;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    Relay relay(
        quic, {greeting(quic, 1,
                        {data(quic, env::encode(env::Trade{1, "MSFT", "09:30:01", 10.25, 300, "ARCA"})), tr::hold(gone),
                         tr::close()}),
               greeting(quic, 1, {data(quic, env::encode(env::Trade{1, "MSFT", "09:30:09", 10.5, 7, "NSDQ"}))})});
    const std::string protocol = quic ? "quic" : "ws";
    MarketHarness h(relay_config(protocol, relay.url()), relay.ca.ca().cert.string());
    ASSERT_TRUE(h.call("connect_l1", {{"symbol", "MSFT"}}).ok);
    ASSERT_TRUE(h.shell->wait_count("trade-update", 1));
    EXPECT_EQ(relay.recorder().connection(0).received.back(), R"({"action":"subscribe_l1","symbol":"MSFT"})");
    EXPECT_TRUE(h.link_task_running());
    gone->store(true);

    ASSERT_TRUE(relay.recorder().wait_received(1, 1, 30s)) << "the reconnect";
    const auto statuses = h.shell->payloads("l2-connection-status");
    ASSERT_GE(statuses.size(), 2u) << "told before the new connection was made";
    EXPECT_EQ(statuses.at(1), kNotConnected);
    EXPECT_THAT(h.shell->payloads("depth-status"), ::testing::ElementsAre(closed_by_the_relay(quic)));
    ASSERT_TRUE(h.shell->wait_count("l2-connection-status", 3));
    EXPECT_EQ(
        h.shell->payloads("l2-connection-status"),
        (std::vector<std::string>{connected_json(protocol, "l1"), kNotConnected, connected_json(protocol, "l1")}));
    ASSERT_TRUE(h.shell->wait_count("trade-update", 2)) << "the new connection's trades";
    EXPECT_TRUE(block_on(copy_of(h.state()->l2_connected)));
    ASSERT_TRUE(h.call("disconnect_l2").ok);
    EXPECT_TRUE(h.no_feed_handles());
  }
}

// A switch to another symbol: the page hears that the running feed stops before anything of the
// new one, then the new one connected, once. A connect with no feed running, and a refused symbol,
// stop nothing and report no stop.
TEST(MarketData, ASwitchReportsTheRunningFeedStoppedBeforeTheNewOne) {
  ScratchHome home;
  auto book = [](const std::string& symbol, double bid) {
    return greeting(false, 1,
                    {tr::binary(env::encode(row(1, 0, "bid", bid, 100, "NSDQ", symbol))),
                     tr::binary(env::encode(row(2, 0, "ask", bid + 1.0, 100, "NSDQ", symbol)))});
  };
  Relay relay(false, {book("MSFT", 10.0), book("AAPL", 20.0), book("MSFT", 30.0)});
  MarketHarness h(relay_config("ws", relay.url()));
  const auto asks = [&](double price) {
    return h.shell->wait_payload("depth-update", [price](const Json& j) { return j["best_ask"] == price; });
  };
  ASSERT_TRUE(h.call("connect_symbol", {{"symbol", "MSFT"}}).ok);
  ASSERT_TRUE(asks(11.0));

  ASSERT_TRUE(h.call("connect_symbol", {{"symbol", "aapl"}}).ok);
  ASSERT_TRUE(asks(21.0));
  EXPECT_EQ(h.shell->payloads("l2-connection-status"),
            (std::vector<std::string>{connected_json("ws", "l2"), kNotConnected, connected_json("ws", "l2", "AAPL")}));
  // In order: the old feed, its stop, the new feed (each feed's books by their symbol).
  std::vector<std::string> seen;
  for (const auto& e : h.shell->events()) {
    std::string shown;
    if (e.name == "l2-connection-status") shown = e.payload_json;
    if (e.name == "depth-update") shown = "book of " + Json::parse(e.payload_json)["symbol"].get<std::string>();
    if (!shown.empty() && (seen.empty() || seen.back() != shown)) seen.push_back(shown);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{connected_json("ws", "l2"), "book of MSFT", kNotConnected,
                                            connected_json("ws", "l2", "AAPL"), "book of AAPL"}));

  // A refused symbol leaves the running feed as it is, unreported.
  EXPECT_EQ(h.call("connect_symbol", {{"symbol", " \t"}}).error, "Symbol cannot be empty");
  EXPECT_EQ(h.shell->payloads("l2-connection-status").size(), 3u);
  EXPECT_TRUE(block_on(copy_of(h.state()->l2_connected)));
  EXPECT_EQ(h.task_handles(), std::vector<bool>(6, true));

  // With no feed running a connect reports its connection only.
  ASSERT_TRUE(h.call("disconnect_l2").ok);
  ASSERT_TRUE(h.call("connect_symbol", {{"symbol", "MSFT"}}).ok);
  EXPECT_EQ(
      h.shell->payloads("l2-connection-status"),
      (std::vector<std::string>{connected_json("ws", "l2"), kNotConnected, connected_json("ws", "l2", "AAPL"),
                                R"({"connected":false,"symbol":"AAPL","protocol":null})", connected_json("ws", "l2")}));
  EXPECT_TRUE(asks(31.0));
  ASSERT_TRUE(h.call("disconnect_l2").ok);
}

struct FeedCase {
  bool quic;
  bool l1;
};
std::string case_name(const FeedCase& c) { return std::string(c.quic ? "quic" : "ws") + (c.l1 ? "_l1" : "_l2"); }
void PrintTo(const FeedCase& c, std::ostream* out) { *out << case_name(c); }

class MarketDataUnreachableRelay : public ::testing::TestWithParam<FeedCase> {};

// A feed whose relay cannot be reached when it connects: the connect succeeds (the client tries on
// in the background), the page hears at once that the feed has no connection, and why. A relay
// that then refuses it time after time changes only the reason shown (the loss is told once), and
// the attempt it takes is reported connected; a level-2 feed's book follows.
TEST_P(MarketDataUnreachableRelay, IsReportedAtOnceAndTheFeedConnectsWhenTheRelayTakesIt) {
  const bool quic = GetParam().quic;
  const bool l1 = GetParam().l1;
  ScratchHome home;
  ReservedPort port(quic);
  const std::string at = "127.0.0.1:" + std::to_string(port.port());
  const std::string protocol = quic ? "quic" : "ws";
  const std::string level = l1 ? "l1" : "l2";
  const std::string url = quic ? "quic://" + at : "ws://" + at + "/api/ws/l2";
  const auto ca = testkit::tls::TestCa::make();
  MarketHarness h(relay_config(protocol, url), ca.ca().cert.string());
  ASSERT_TRUE(h.call(l1 ? "connect_l1" : "connect_symbol", {{"symbol", "MSFT"}}).ok);
  EXPECT_TRUE(block_on(copy_of(h.state()->l2_connected)));

  // A refused connect fails at once, a QUIC handshake unanswered at its 10 s limit.
  ASSERT_TRUE(h.shell->wait_count("depth-status", 1, 40s));
  EXPECT_EQ(h.shell->payloads("l2-connection-status"),
            (std::vector<std::string>{connected_json(protocol, level), kNotConnected}));
  const std::string unreachable =
      quic ? "L2 QUIC connection error for MSFT: handshake timed out"
           : "L2 WS connect failed (" + url + "): TCP connect to " + at + ": Connection refused";
  EXPECT_EQ(h.shell->payloads("depth-status").front(), status_event(unreachable));

  // The relay comes up on that port, refuses the feed twice, then takes it.
  const tr::Script taken = greeting(quic, 1,
                                    {l1 ? data(quic, env::encode(env::Trade{1, "MSFT", "09:30:01", 10.25, 300, "ARCA"}))
                                        : data(quic, env::encode(row(1, 0, "bid", 10.0, 100, "NSDQ"))),
                                     l1 ? data(quic, env::encode(env::Trade{2, "MSFT", "09:30:02", 10.5, 7, "NSDQ"}))
                                        : data(quic, env::encode(row(2, 0, "ask", 10.01, 100, "NSDQ")))});
  port.hand_over();
  std::unique_ptr<tr::QuicRelay> quic_relay;
  std::unique_ptr<tr::WsRelay> ws_relay;
  if (quic) {
    const tr::Script refusal{tr::expect(), tr::text(R"({"status":"error","message":"invalid api key"})")};
    tr::QuicRelayOptions o;
    o.scripts = {refusal, refusal, taken};
    o.cert_file = ca.server().cert.string();
    o.key_file = ca.server().key.string();
    o.port = port.port();
    quic_relay = std::make_unique<tr::QuicRelay>(std::move(o));
  } else {
    tr::WsRelayOptions o;
    o.scripts = {{}, {}, taken};
    o.refuse_first = 2;
    o.port = port.port();
    ws_relay = std::make_unique<tr::WsRelay>(std::move(o));
  }
  const tr::Recorder& recorder = quic ? quic_relay->recorder() : ws_relay->recorder();

  ASSERT_TRUE(h.shell->wait_count("l2-connection-status", 3, 60s));
  EXPECT_EQ(recorder.connections(), 3u);
  EXPECT_EQ(
      h.shell->payloads("l2-connection-status"),
      (std::vector<std::string>{connected_json(protocol, level), kNotConnected, connected_json(protocol, level)}));
  const std::string refused =
      quic ? R"(L2 QUIC connection error for MSFT: QUIC auth failed: {"status":"error","message":"invalid api key"})"
           : "L2 WS connect failed (" + url + "): WebSocket handshake refused: HTTP 401 Unauthorized";
  EXPECT_EQ(h.shell->payloads("depth-status"),
            (std::vector<std::string>{status_event(unreachable), status_event(refused)}))
      << "each reason once, however often it came";
  if (l1) {
    EXPECT_TRUE(h.shell->wait_count("trade-update", 2));
  } else {
    auto book = h.shell->wait_payload("depth-update", [](const Json& j) { return j["best_ask"] == 10.01; });
    ASSERT_TRUE(book);
    EXPECT_EQ((*book)["best_bid"], 10.0);
  }
  ASSERT_TRUE(h.call("disconnect_l2").ok);
  EXPECT_EQ(h.shell->payloads("l2-connection-status").back(), kNotConnected);
}

INSTANTIATE_TEST_SUITE_P(Feeds, MarketDataUnreachableRelay,
                         ::testing::Values(FeedCase{false, false}, FeedCase{false, true}, FeedCase{true, false},
                                           FeedCase{true, true}),
                         [](const ::testing::TestParamInfo<FeedCase>& info) { return case_name(info.param); });

// A QUIC relay that stops answering without closing, with the shipped transport settings: the page
// hears of the loss within the 30 s idle limit, counted from the relay's last packet (keep-alive
// probes to a dead relay do not extend it).
TEST(MarketData, DeadQuicRelayIsReportedWithinTheIdleLimit) {
  ScratchHome home;
  Relay relay(true, greeting(true, 1, {data(true, env::encode(row(1, 0, "bid", 10.0, 100, "NSDQ"))), tr::pause(120s)}));
  tr::UdpGate gate({boost::asio::ip::make_address("127.0.0.1"), relay.q->port()});
  MarketHarness h(relay_config("quic", "quic://127.0.0.1:" + std::to_string(gate.port())),
                  relay.ca.ca().cert.string());
  ASSERT_TRUE(h.call("connect_symbol", {{"symbol", "MSFT"}}).ok);
  ASSERT_TRUE(h.shell->wait_payload("depth-update", [](const Json& j) { return j["best_bid"] == 10.0; }));
  gate.mute();  // the relay's last packet came with the row
  const auto muted = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.shell->wait_count("l2-connection-status", 2, 60s));
  const auto told = std::chrono::steady_clock::now() - muted;
  EXPECT_EQ(h.shell->payloads("l2-connection-status").back(), R"({"connected":false,"symbol":"MSFT","protocol":null})");
  // A probe that restarted the limit would take 40 s; the margin under it holds on a busy machine.
  EXPECT_LT(told, 36s) << "found within the idle limit (and a moment to tell the page)";
  EXPECT_GE(told, 25s) << "by the idle limit";
  ASSERT_TRUE(h.call("disconnect_l2").ok);
}

TEST(MarketData, TradesVolumeCompanyStatusAndBandsReachThePage) {
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "quic" : "ws");
    ScratchHome home;
    Relay relay(
        quic, greeting(quic, 2,
                       {data(quic, env::encode(env::Trade{1, "MSFT", "09:30:01.5", 10.25, 300, "ARCA"})),
                        data(quic, env::encode(env::Trade{2, "MSFT", "09:30:02", 10.5, 7, "NSDQ"})),
                        data(quic, env::encode(env::RtVolume{3, "MSFT", 1000.0, 0.0})),
                        data(quic, env::encode(env::RtVolume{4, "MSFT", 0.0, 10.25})),
                        data(quic, env::encode(env::RtVolume{5, "MSFT", 0.0, 0.0})),
                        data(quic, env::encode(env::ContractInfo{6, "MSFT", "Microsoft \"Corp\"", "Tech", "Software"})),
                        data(quic, env::encode(env::DepthStatus{7, "MSFT", "line one\nline \"two\""})),
                        data(quic, env::encode(env::Luld{8, "MSFT", 11.0, 9.0, std::nullopt}))}));
    MarketHarness h(relay_config(quic ? "quic" : "ws", relay.url(), true), relay.ca.ca().cert.string());
    ASSERT_TRUE(h.call("connect_l2", {{"symbol", "msft"}, {"depth", 5}}).ok);
    ASSERT_TRUE(h.shell->wait_count("trade-update", 2));
    EXPECT_EQ(h.shell->payloads("trade-update"),
              (std::vector<std::string>{R"({"time":"09:30:01.5","price":10.25,"size":300,"exchange":"ARCA"})",
                                        R"({"time":"09:30:02","price":10.5,"size":7,"exchange":"NSDQ"})"}));
    ASSERT_TRUE(h.shell->wait_count("company-info", 1));
    EXPECT_EQ(h.shell->payloads("company-info").front(),
              R"({"long_name":"Microsoft \"Corp\"","industry":"Tech","category":"Software"})");
    ASSERT_TRUE(h.shell->wait_count("depth-status", 1));
    EXPECT_EQ(h.shell->payloads("depth-status").front(), R"("line one\nline \"two\"")");
    ASSERT_TRUE(h.shell->wait_count("luld-update", 1));
    EXPECT_EQ(h.shell->payloads("luld-update").front(),
              R"({"symbol":"MSFT","limit_up":11,"limit_down":9,"indicator":null})");
    EXPECT_EQ(h.shell->payloads("luld-connection-status").front(), R"({"connected":true})");
    EXPECT_EQ(block_on(copy_of(h.state()->company_info)),
              (std::optional<vessum::CompanyInfo>{{"Microsoft \"Corp\"", "Tech", "Software"}}));

    // The volume figures travel with the next depth event; a depth change forces one.
    // The stored figures send no event of their own: look until they are there.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (block_on(copy_of(h.state()->rt_vwap)) != 10.25 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(block_on(copy_of(h.state()->rt_total_volume)), 1000.0);
    ASSERT_EQ(block_on(copy_of(h.state()->rt_vwap)), 10.25);
    ASSERT_TRUE(h.call("set_l2_depth", {{"depth", 10}}).ok);
    auto d = h.shell->wait_payload("depth-update", [](const Json& j) { return j["vwap"] == 10.25; });
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["total_volume"], 1000.0);

    ASSERT_TRUE(h.call("disconnect_l2").ok);
    EXPECT_EQ(block_on(copy_of(h.state()->rt_total_volume)), 0.0);
    EXPECT_EQ(block_on(copy_of(h.state()->rt_vwap)), 0.0);
    EXPECT_FALSE(block_on(copy_of(h.state()->luld_connected)));
  }
}

TEST(MarketData, SetDepthChangesTheLevelsSentAndSavesThem) {
  ScratchHome home;
  tr::Script rows;
  for (int i = 0; i < 12; ++i) rows.push_back(tr::binary(env::encode(row(i + 1, i, "bid", 10.0 - i * 0.01, 100, "A"))));
  Relay relay(false, greeting(false, 1, rows));
  MarketHarness h(relay_config("ws", relay.url()));
  ASSERT_TRUE(h.call("connect_symbol", {{"symbol", "MSFT"}}).ok);
  auto first = h.shell->wait_payload("depth-update", [](const Json& j) { return j["update_count"] == 12; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["bids"].size(), 10u);

  ASSERT_TRUE(h.call("set_l2_depth", {{"depth", 12}}).ok);
  EXPECT_TRUE(h.shell->wait_payload("depth-update", [](const Json& j) { return j["bids"].size() == 12; }));
  EXPECT_NE(read_text(home.config_file()).find("depth = 12"), std::string::npos);

  ASSERT_TRUE(h.call("set_l2_depth", {{"depth", 3}}).ok);  // never below 10
  EXPECT_EQ(block_on(copy_of(h.state()->l2_depth)), 10u);
  EXPECT_NE(read_text(home.config_file()).find("depth = 10"), std::string::npos);

  home.block_saves();  // a failed save still answers success and keeps the value in memory
  ASSERT_TRUE(h.call("set_l2_depth", {{"depth", 11}}).ok);
  EXPECT_EQ(block_on(copy_of(h.state()->config)).l2.depth, 11u);
  auto eleven = h.shell->wait_payload("depth-update", [](const Json& j) { return j["bids"].size() == 11; });
  ASSERT_TRUE(eleven);
  ASSERT_TRUE(h.call("disconnect_l2").ok);
}

// Connects that reach no relay: the client retries in the background, the connect itself succeeds.
config::Tessiv2Config unreachable(std::string protocol) {
  return relay_config(std::move(protocol), "ws://127.0.0.1:1/l2");
}

// The connect's own report: the last one saying connected (the feed, reaching no relay, is then
// reported without a connection by its own task, at a moment of its own).
std::string connect_report(const MarketHarness& h) {
  const auto statuses = h.shell->payloads("l2-connection-status");
  for (auto it = statuses.rbegin(); it != statuses.rend(); ++it)
    if (Json::parse(*it)["connected"] == true) return *it;
  return {};
}

TEST(MarketData, SymbolsDepthRuleLevelOneAndRefusals) {
  ScratchHome home;
  MarketHarness h(unreachable("QUIC"));  // only the exact text "quic" selects QUIC
  struct Depth {
    std::uint64_t asked, stored;
  } depths[] = {{0, 10}, {5, 10}, {10, 10}, {11, 11}, {500, 500}};
  for (const auto& d : depths) {
    ASSERT_TRUE(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", d.asked}}).ok);
    EXPECT_EQ(block_on(copy_of(h.state()->l2_depth)), d.stored) << d.asked;
  }
  EXPECT_EQ(connect_report(h), R"({"connected":true,"symbol":"AAPL","protocol":"QUIC","level":"l2"})");

  // Blank symbols are refused and change nothing.
  for (const char* cmd : {"connect_l2", "connect_l1", "connect_symbol"}) {
    Json args = {{"symbol", " \u3000\t"}};
    if (std::string(cmd) == "connect_l2") args["depth"] = 20;
    EXPECT_EQ(h.call(cmd, args).error, "Symbol cannot be empty") << cmd;
  }
  EXPECT_EQ(block_on(copy_of(h.state()->l2_depth)), 500u);
  EXPECT_EQ(h.title(), std::string("AAPL \u2014 ") + std::string(kWindowTitle));

  // Unicode upper-casing: one character may become two.
  ASSERT_TRUE(h.call("connect_l1", {{"symbol", "stra\u00dfe"}}).ok);
  EXPECT_EQ(connect_report(h), R"({"connected":true,"symbol":"STRASSE","protocol":"QUIC","level":"l1"})");
  EXPECT_EQ(h.task_handles(), (std::vector<bool>{false, true, true, true, true, true}));
  EXPECT_TRUE(h.link_task_running());
  EXPECT_EQ(h.title(), std::string("STRASSE \u2014 ") + std::string(kWindowTitle));
  ASSERT_TRUE(h.call("disconnect_l2").ok);
  EXPECT_EQ(h.shell->payloads("l2-connection-status").back(),
            R"({"connected":false,"symbol":"STRASSE","protocol":null})");

  // The tunnel source checks its settings first: without a key it refuses after the old feed is
  // stopped.
  block_on([](std::shared_ptr<CombinedState> s) -> boost::asio::awaitable<void> {
    auto c = co_await s->config.lock();
    c->l2.protocol = "quic-tunnel";
  }(h.state()));
  auto refused = h.call("connect_symbol", {{"symbol", "ibm"}});
  EXPECT_EQ(refused.error, "API key is required for quic-tunnel mode");
  EXPECT_EQ(h.shell->last("depth-status"), status_event(refused.error));
  EXPECT_EQ(block_on(copy_of(h.state()->l2_symbol)), "IBM");
  EXPECT_EQ(h.task_handles(), kNoTasks);
  EXPECT_TRUE(h.no_feed_handles());
  EXPECT_EQ(h.title(), std::string(kWindowTitle));
}

TEST(MarketData, DisconnectWithoutAFeedAndAKeyNeverSentInClearText) {
  ScratchHome home;
  MarketHarness h(relay_config("ws", "ws://relay.example.com/l2"));
  ASSERT_TRUE(h.call("disconnect_l2").ok);
  EXPECT_EQ(h.shell->payloads("l2-connection-status"),
            std::vector<std::string>{R"({"connected":false,"symbol":null,"protocol":null})"});
  EXPECT_EQ(h.title(), std::string(kWindowTitle));

  // The relay client refuses to carry a stored key over ws:// to another host: the connect fails.
  ASSERT_TRUE(config::l2_keyring_set(h.store, "secret-key").has_value());
  auto a = h.call("connect_symbol", {{"symbol", "MSFT"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error.find("secret-key"), std::string::npos);
  EXPECT_FALSE(block_on(copy_of(h.state()->l2_connected)));
  EXPECT_EQ(h.shell->payloads("l2-connection-status").size(), 1u);
  EXPECT_EQ(h.shell->payloads("depth-status"), std::vector<std::string>{status_event(a.error)}) << "told why";
}

TEST(MarketData, ConnectsAreSerialisedAndDisconnectWaitsForARunningConnect) {
  ScratchHome home;
  // A relay that takes every feed (and sends nothing): the feeds keep their connections, so the
  // commands' reports are the only ones.
  tr::WsRelay relay(tr::WsRelayOptions{});
  MarketHarness h(relay_config("ws", relay.url()));
  // The test plays a connect under way by holding the connect lock.
  auto held = block_on(h.state()->l2_connect_lock.lock());
  auto first = h.start("connect_l2", {{"symbol", "AAA"}, {"depth", 10}});
  auto second = h.start("connect_symbol", {{"symbol", "BBB"}});
  auto stop = h.start("disconnect_l2");
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout) << "disconnect must wait for the connect";
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(h.shell->payloads("l2-connection-status").empty());
  held.release();
  // The disconnect was issued while both connects were under way: each one that had started by
  // then gives up, answered as cancelled; one that reaches the lock only after the disconnect
  // connects after it (which of them had started depends on the scheduling). Either way every
  // answer is one of the two, each connect that connected and the disconnect report once, a
  // connect that found a feed connected reports it stopped first (never two "connected" in a
  // row), and the state is the one the last report describes.
  std::size_t connected = 0;
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    const auto r = f->get();
    if (r.ok) {
      ++connected;
    } else {
      EXPECT_NE(r.error.find("connect of"), std::string::npos) << r.error;
      EXPECT_NE(r.error.find("cancelled by disconnect"), std::string::npos) << r.error;
    }
  }
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(stop.get().ok);
  const auto statuses = h.shell->payloads("l2-connection-status");
  std::size_t reported_connected = 0;
  std::size_t reported_stopped = 0;
  bool after_connected = false;
  for (const auto& s : statuses) {
    const bool up = Json::parse(s)["connected"].get<bool>();
    EXPECT_FALSE(up && after_connected) << "a feed connected over one never reported stopped";
    ++(up ? reported_connected : reported_stopped);
    after_connected = up;
  }
  EXPECT_EQ(reported_connected, connected);
  EXPECT_GE(reported_stopped, 1u);
  EXPECT_LE(reported_stopped, connected + 1);
  ASSERT_FALSE(statuses.empty());
  const bool live = block_on(copy_of(h.state()->l2_connected));
  EXPECT_EQ(Json::parse(statuses.back())["connected"].get<bool>(), live);
  EXPECT_EQ(h.task_handles(), live ? std::vector<bool>(6, true) : kNoTasks);

  // Racing connects and disconnects always leave the state the last event describes: connected
  // with every task running, or disconnected with none.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto c = h.start("connect_l2", {{"symbol", "R" + std::to_string(round)}, {"depth", 10}});
    auto d = h.start("disconnect_l2");
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
    const auto last = Json::parse(h.shell->payloads("l2-connection-status").back());
    const bool connected = block_on(copy_of(h.state()->l2_connected));
    EXPECT_EQ(last["connected"].get<bool>(), connected);
    EXPECT_EQ(h.task_handles(), connected ? std::vector<bool>(6, true) : kNoTasks);
  }
  ASSERT_TRUE(h.call("disconnect_l2").ok);
}

}  // namespace
}  // namespace tessiv2::testing
