// The TWS link against the test TWS over real sockets on 127.0.0.1: connect retries and their
// lines, the attempt time limit, the subscription's streams, release and dropped receivers.
#include "vessum/ibkr_client.hpp"

#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay_client_support.hpp"
#include "testkit/tws/fake_tws.hpp"

namespace {

using namespace relay_test;
namespace ft = testkit::tws;
using Kind = ft::MarketRequest::Kind;
// Connect, subscription and stream lines are logged under kIbkr; the release lines are looked for
// under kLink.
constexpr const char* kIbkr = "vessum::ibkr";
constexpr const char* kLink = "vessum::ibkr_client";

// Default arguments with only host and port pointed at the test TWS.
vessum::config::Args args_for(std::uint16_t port) {
  auto a = vessum::config::Args::defaults();
  a.ibkr_host = "127.0.0.1";
  a.ibkr_port = port;
  return a;
}

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
std::uint16_t closed_port() {
  // Binding port 0 lets the system pick a free loopback port. It is read back with getsockname and
  // the socket closed, so a connect there is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Keeps the captured lines of one target in the order they were written.
std::vector<LogLine> lines_of(CaptureSink& sink, const std::string& target) {
  std::vector<LogLine> out;
  for (auto& l : sink.lines())
    if (l.target == target) out.push_back(l);
  return out;
}

std::size_t count_level(const std::vector<LogLine>& lines, const std::string& level) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.level == level;
  return n;
}

// True once the channel has ended, whatever it still held.
template <typename T>
bool drained(platform::runtime::Receiver<T>& rx) {
  // Waits up to 15 s for the channel to end, discarding items with receive_for, so a channel still
  // holding records can finish.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!rx.is_finished()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    (void)rx.receive_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The end of a test's feed: TWS closes the connection and every stream task ends, letting its
// channel go, before the runtime does (a task still waiting on the connection when the runtime
// stops would be left behind, never resumed).
void close_and_drain(ft::FakeTws& tws, vessum::ibkr_client::IbkrFeed& feed) {
  tws.close_connection();
  EXPECT_TRUE(drained(feed.depth));
  EXPECT_TRUE(drained(feed.trades));
  EXPECT_TRUE(drained(feed.rt_volume));
  EXPECT_TRUE(drained(feed.company_info));
}

// Pins the defaults: client id 1100, 10 depth rows, QUIC transport, a tunnel URL equal to the QUIC
// URL and a 10 s attempt limit.
TEST(IbkrLink, AddressDefaultsAndOverrides) {
  auto a = vessum::config::Args::defaults();
  EXPECT_EQ(vessum::ibkr::address_of(a), "127.0.0.1:4001");
  EXPECT_EQ(a.ibkr_client_id, 1100);
  EXPECT_EQ(a.depth_rows, 10);
  EXPECT_EQ(a.relay_transport, "quic");
  EXPECT_EQ(a.relay_tunnel_url, a.relay_quic_url);
  a.ibkr_port = 4002;
  EXPECT_EQ(vessum::ibkr::address_of(a), "127.0.0.1:4002");
  a.ibkr_host = "10.1.2.3";
  EXPECT_EQ(vessum::ibkr::address_of(a), "10.1.2.3:4002");
  EXPECT_EQ(vessum::ibkr::ConnectOptions{}.attempt_timeout, std::chrono::seconds(10));
}

// When TWS refuses 1100, connect warns, retries with 1101 marked as retry 2/10, and ends with a
// warning naming the alternate id. Without a refusal there are just two info lines.
TEST(IbkrLink, ConnectLinesOnFirstSuccessAndOnATakenId) {
  struct Case {
    std::set<std::int32_t> refused;
    std::vector<std::pair<std::string, std::string>> want;  // level, text ("{}" = the address)
  } cases[] = {
      {{}, {{"info", "Connecting to IBKR at {} (client_id=1100)"}, {"info", "Connected to IBKR at {}"}}},
      {{1100},
       {{"info", "Connecting to IBKR at {} (client_id=1100)"},
        {"warning", "Client ID 1100 in use, trying 1101"},
        {"info", "Connecting to IBKR at {} (client_id=1101, retry 2/10)"},
        {"warning", "Connected with alternate client_id=1101 (original 1100 was in use)"}}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    platform::runtime::Runtime rt(2, 1);
    ft::FakeTws tws({.refused_client_ids = c.refused});
    auto client = rt.block_on(vessum::ibkr::connect(rt.executor(), args_for(tws.port())));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    EXPECT_EQ((*client)->client_id(), c.refused.empty() ? 1100 : 1101);
    auto lines = lines_of(*logs.sink, kIbkr);
    ASSERT_EQ(lines.size(), c.want.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string text = c.want[i].second;
      // The port is chosen at run time, so "{}" is replaced by the test TWS's address.
      if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, tws.address());
      EXPECT_EQ(lines[i].level, c.want[i].first);
      EXPECT_EQ(lines[i].text, text);
    }
  }
}

// Each case must give exactly one Connecting line and an error that is not a taken id, so no retry
// follows. The refusal in the capitals case differs from the marker only in case.
TEST(IbkrLink, ConnectFailuresThatAreNotATakenIdEndAfterOneAttempt) {
  // A refused TCP connection; a refusal whose only marker has other capitals; a silent peer,
  // given up after the attempt's time limit (an error, not a taken id).
  struct Case {
    const char* name;
    std::optional<ft::Options> peer;
    platform::tws::ErrorKind kind;
  } cases[] = {
      {"refused", std::nullopt, platform::tws::ErrorKind::Connect},
      {"capitals", ft::Options{.refused_client_ids = {1100}, .refusal = {502, "Client Id Already In Use"}},
       platform::tws::ErrorKind::Handshake},
      {"silent", ft::Options{.handshake = ft::Options::Handshake::Silent}, platform::tws::ErrorKind::Timeout},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    platform::runtime::Runtime rt(2, 1);
    std::optional<ft::FakeTws> tws;
    // The refused case has no peer and dials closed_port() instead.
    if (c.peer) tws.emplace(*c.peer);
    const std::uint16_t port = tws ? tws->port() : closed_port();
    // A 300 ms attempt limit keeps the silent case well under the 8 s bound.
    vessum::ibkr::ConnectOptions opts{std::chrono::milliseconds(300)};
    const auto started = std::chrono::steady_clock::now();
    auto client = rt.block_on(vessum::ibkr::connect(rt.executor(), args_for(port), opts));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().kind, c.kind) << c.name << ": " << client.error().text();
    EXPECT_FALSE(vessum::ibkr::is_taken_client_id(client.error())) << c.name;
    auto lines = lines_of(*logs.sink, kIbkr);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].text, "Connecting to IBKR at 127.0.0.1:" + std::to_string(port) + " (client_id=1100)");
    if (tws) {
      // The peer's acceptor may take up the connection only after the client gave up on it (a
      // silent peer is given up after 300 ms, which a busy machine can exceed): wait for it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (tws->connections() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(tws->connections(), 1) << c.name;
    }
    EXPECT_LT(took, std::chrono::seconds(8)) << c.name;
  }
}

// Every attempt against a peer that closes after its greeting fails with early eof, which counts
// as a taken id, so connect walks 1100 to 1109. That gives ten Connecting lines, nine warnings
// naming the next id, then the error: 19 lines. For example, k = 3 gives "client_id=1103, retry
// 4/10".
TEST(IbkrLink, TenEarlyEofsGiveNineWarningsThenTheError) {
  LogCapture logs;
  platform::runtime::Runtime rt(2, 1);
  ft::FakeTws tws({.handshake = ft::Options::Handshake::CloseAfterGreeting});
  auto client = rt.block_on(vessum::ibkr::connect(rt.executor(), args_for(tws.port())));
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().text().find("early eof"), std::string::npos) << client.error().text();
  auto lines = lines_of(*logs.sink, kIbkr);
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(count_level(lines, "warning"), 9u);
  for (int k = 0; k < 10; ++k) {
    std::string suffix = k == 0 ? "" : ", retry " + std::to_string(k + 1) + "/10";
    EXPECT_EQ(lines[2 * k].text,
              "Connecting to IBKR at " + tws.address() + " (client_id=" + std::to_string(1100 + k) + suffix + ")");
    if (k < 9) {
      EXPECT_EQ(lines[2 * k + 1].text,
                "Client ID " + std::to_string(1100 + k) + " in use, trying " + std::to_string(1101 + k));
    }
  }
  EXPECT_EQ(tws.connections(), 10);
}

// ClientIdInUse, or one of the lower-case markers "already in use", "early eof" or "error 326" in
// the text, marks a taken id. Other capitals do not match, and a Timeout error stays false even
// with "early eof" in its text.
TEST(IbkrLink, TakenIdMarkersAreSearchedOnlyInPeerTexts) {
  using platform::tws::Error;
  using platform::tws::ErrorKind;
  struct Case {
    Error error;
    bool taken;
  } cases[] = {
      {Error(ErrorKind::ClientIdInUse, "TWS refused client id 1100 (error 326: client id already in use)", 326), true},
      {Error(ErrorKind::Handshake, "failed to fill whole buffer (early eof)"), true},
      {Error(ErrorKind::Handshake, "something already in use"), true},
      {Error(ErrorKind::Protocol, "error 326"), true},
      {Error(ErrorKind::Handshake, "Client Id Already In Use"), false},
      {Error(ErrorKind::Handshake, "Early EOF"), false},
      // The address's digits are no marker: port 43261 holds "326".
      {Error(ErrorKind::Connect, "could not connect to 127.0.0.1:43261: Connection refused"), false},
      {Error(ErrorKind::Timeout, "could not connect to 127.0.0.1:43261: no answer within 10 s"), false},
      {Error(ErrorKind::Timeout, "TWS did not complete the API handshake within 10 s (early eof)"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(vessum::ibkr::is_taken_client_id(c.error), c.taken) << c.error.text();
}

// A scripted symbol: depth rows with a notice, two trades, ticks, two contract entries.
ft::Options scripted() {
  ft::Options o;
  ft::MarketScript m;
  m.depth_notices = {{2152, "Exchanges - Depth: ARCA; Top: NSDQ"}};
  m.depth = {{.position = 0, .operation = 0, .side = 1, .price = "10.01", .size = "300", .market_maker = "ARCA"},
             {.position = 0, .operation = 0, .side = 0, .price = "10.03", .size = "200.7", .level2 = false}};
  m.trades = {{.time = 45296, .price = "10.02", .size = "50", .exchange = "NYSE"}};
  m.ticks = {{.tick_type = 8, .value = "800"},
             {.tick_type = 5, .value = "7"},
             {.tick_type = 48, .value = "12.5;100;123;800;12.47;true", .text = true},
             {.tick_type = 48, .value = "12.5;100;123;800", .text = true}};
  o.markets["ACME"] = m;
  o.contracts["ACME"] = {
      {.contract_id = 1, .symbol = "ACME", .long_name = "ACME CORP", .industry = "Technology", .category = "Computers"},
      {.contract_id = 2, .symbol = "ACME", .long_name = "OTHER", .industry = "x", .category = "y"}};
  o.contracts["EMPTY"] = {};
  return o;
}

TEST(IbkrLink, Level2SubscriptionStreamsEveryKindAndReleasesOnShutdown) {
  LogCapture logs;
  platform::runtime::Runtime rt(2, 1);
  ft::FakeTws tws(scripted());
  auto [stop, stop_rx] = platform::runtime::make_watch(false);
  // The last argument false asks for level-2 data with a depth stream; the level-1 test passes
  // true.
  auto feed = rt.block_on(vessum::ibkr_client::subscribe(rt.executor(), args_for(tws.port()), "ACME", stop_rx, false));
  ASSERT_TRUE(feed.has_value()) << feed.error().text();
  EXPECT_TRUE(feed->connected->load());

  auto d1 = next(feed->depth), d2 = next(feed->depth);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*d1, (vessum::book::DepthUpdate{0, 0, false, 10.01, 300, "ARCA"}));
  // The plain row's size "200.7" truncates to 200, and the row carries no market maker.
  EXPECT_EQ(*d2, (vessum::book::DepthUpdate{0, 0, true, 10.03, 200, ""}));
  auto t = next(feed->trades);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (vessum::l2_types::TradeUpdate{"12:34:56", 10.02, 50, "NYSE"}));
  auto v1 = next(feed->rt_volume), v2 = next(feed->rt_volume);
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(*v1, (vessum::l2_types::RtVolumeUpdate{800.0, 0.0}));
  EXPECT_EQ(*v2, (vessum::l2_types::RtVolumeUpdate{0.0, 12.47}));
  auto info = next(feed->company_info);
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ(**info, (vessum::CompanyInfo{"ACME CORP", "Technology", "Computers"}));
  // Company info sends one record and then ends.
  EXPECT_TRUE(ends(feed->company_info));

  // The requests as TWS received them: rows and smart depth, "AllLast", generic ticks "233".
  auto depth_req = tws.wait_for_request(Kind::Depth);
  auto trades_req = tws.wait_for_request(Kind::Trades);
  auto md_req = tws.wait_for_request(Kind::MarketData);
  ASSERT_TRUE(depth_req && trades_req && md_req);
  EXPECT_EQ(depth_req->symbol, "ACME");
  EXPECT_EQ(depth_req->fields.at(15), "10");
  EXPECT_EQ(depth_req->fields.at(16), "1");
  EXPECT_EQ(trades_req->fields.at(14), "AllLast");
  EXPECT_EQ(md_req->fields.at(16), "233");

  // Stream tasks log on the runtime's threads, so each line is awaited rather than read once.
  EXPECT_TRUE(logs.sink->wait_for(kIbkr, "Depth notice for ACME: Exchanges - Depth: ARCA; Top: NSDQ"));
  for (const char* line : {"Subscribing to market depth for ACME (10 rows, smart_depth=true)",
                           "Subscribing to tick-by-tick trades for ACME", "Subscribing to RT Volume for ACME",
                           "Market depth subscription active for ACME", "Trade tick subscription active for ACME",
                           "RT Volume subscription active for ACME", "ACME: ACME CORP | Technology / Computers"}) {
    EXPECT_TRUE(logs.sink->wait_for(kIbkr, line)) << line;
  }

  // Only true releases the connection, and only once: a single release line appears and the
  // connected flag is cleared.
  stop.send(false);  // not a shutdown
  stop.send(true);
  ASSERT_TRUE(logs.sink->wait_for(kLink, "IBKR direct connection released for ACME"));
  EXPECT_FALSE(feed->connected->load());
  EXPECT_EQ(logs.sink->count("IBKR direct connection released"), 1u);
  // The stream tasks still hold the connection: rows pushed now still arrive, also after TWS
  // says it reset the book (not the end of the depth stream: a reset goes before the new rows).
  tws.push_error(depth_req->request_id, 317, "Market depth data has been RESET.");
  tws.push_depth(depth_req->request_id, 1, 0, 1, "10.00", "100");
  auto d3 = next(feed->depth), d4 = next(feed->depth);
  ASSERT_TRUE(d3 && d4);
  EXPECT_EQ(d3->operation, vessum::book::op::reset);
  EXPECT_EQ(*d4, (vessum::book::DepthUpdate{1, 0, false, 10.0, 100, ""}));
  EXPECT_TRUE(logs.sink->has(kIbkr, "warning", "Depth notice for ACME: Market depth data has been RESET."));
  close_and_drain(tws, *feed);
}

// A false sent to the watch releases nothing within 300 ms; dropping the sender with reset()
// releases without any true being sent.
TEST(IbkrLink, ReleaseWaitsForTrueOrAGoneSender) {
  LogCapture logs;
  platform::runtime::Runtime rt(2, 1);
  ft::FakeTws tws(scripted());
  auto [stop, stop_rx] = platform::runtime::make_watch(false);
  auto feed = rt.block_on(vessum::ibkr_client::subscribe(rt.executor(), args_for(tws.port()), "ACME", stop_rx, true));
  ASSERT_TRUE(feed.has_value());
  stop.send(false);
  // The release task has seen `false` once the trades stream is up and a false change is old;
  // nothing may be released for it.
  ASSERT_TRUE(next(feed->trades));
  EXPECT_FALSE(logs.sink->wait_for(kLink, "released", std::chrono::milliseconds(300)));
  EXPECT_TRUE(feed->connected->load());
  stop.reset();  // the sender gone, without a change
  ASSERT_TRUE(logs.sink->wait_for(kLink, "IBKR direct connection released for ACME"));
  EXPECT_FALSE(feed->connected->load());
  close_and_drain(tws, *feed);
}

TEST(IbkrLink, Level1HasNoDepthTaskButEverythingElse) {
  LogCapture logs;
  platform::runtime::Runtime rt(2, 1);
  ft::FakeTws tws(scripted());
  auto [stop, stop_rx] = platform::runtime::make_watch(false);
  auto feed = rt.block_on(vessum::ibkr_client::subscribe(rt.executor(), args_for(tws.port()), "ACME", stop_rx, true));
  ASSERT_TRUE(feed.has_value());
  EXPECT_TRUE(feed->connected->load());
  // With level 1 the depth receiver holds nothing and is already finished, while trades, RT volume
  // and company info all deliver.
  EXPECT_FALSE(feed->depth.receive_for(std::chrono::milliseconds(0)).has_value());
  EXPECT_TRUE(feed->depth.is_finished());
  ASSERT_TRUE(next(feed->trades));
  ASSERT_TRUE(next(feed->rt_volume));
  auto info = next(feed->company_info);
  ASSERT_TRUE(info && info->has_value());
  // Trades and market data were asked before the contract details answered; depth never.
  ASSERT_TRUE(tws.wait_for(9));
  // No recorded market request is a depth request.
  for (const auto& r : tws.market_requests()) EXPECT_NE(r.kind, Kind::Depth);
  EXPECT_EQ(logs.sink->count("Subscribing to market depth"), 0u);
  close_and_drain(tws, *feed);
}

// A symbol with no contract entries, and one the TWS rejects with error 200, both yield one
// company info record holding no value, plus a warning naming the cause.
TEST(IbkrLink, CompanyInfoWithoutEntriesOrWithAFailedRequestIsNone) {
  struct Case {
    const char* symbol;
    std::string line;
  } cases[] = {
      {"EMPTY", "No contract details found for EMPTY"},
      {"NOPE",
       "Failed to fetch contract details for NOPE: TWS error 200: No security definition has been found for "
       "the request"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    platform::runtime::Runtime rt(2, 1);
    ft::FakeTws tws(scripted());
    auto [stop, stop_rx] = platform::runtime::make_watch(false);
    auto feed =
        rt.block_on(vessum::ibkr_client::subscribe(rt.executor(), args_for(tws.port()), c.symbol, stop_rx, true));
    ASSERT_TRUE(feed.has_value());
    auto info = next(feed->company_info);
    ASSERT_TRUE(info.has_value()) << c.symbol;
    EXPECT_FALSE(info->has_value()) << c.symbol;
    EXPECT_TRUE(logs.sink->has(kIbkr, "warning", c.line)) << c.symbol;
    close_and_drain(tws, *feed);
  }
}

// Dropping a receiver is noticed only when the next item for it arrives. The task then logs the
// drop at debug level, logs the stream's end and cancels its request at TWS.
TEST(IbkrLink, ADroppedReceiverEndsItsStreamAtTheNextItemAndCancelsTheRequest) {
  struct Case {
    Kind kind;
    const char* dropped;
    const char* ended;
  } cases[] = {
      {Kind::Depth, "Depth receiver dropped for ACME", "Market depth stream ended for ACME"},
      {Kind::Trades, "Trade receiver dropped for ACME", "Trade tick stream ended for ACME"},
      {Kind::MarketData, "Volume receiver dropped for ACME", "RT Volume stream ended for ACME"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    platform::runtime::Runtime rt(2, 1);
    ft::FakeTws tws;  // nothing scripted: items come only when pushed
    auto [stop, stop_rx] = platform::runtime::make_watch(false);
    auto feed =
        rt.block_on(vessum::ibkr_client::subscribe(rt.executor(), args_for(tws.port()), "ACME", stop_rx, false));
    ASSERT_TRUE(feed.has_value());
    auto req = tws.wait_for_request(c.kind);
    ASSERT_TRUE(req);
    // Waits for a subscription-active line before dropping the receiver, so its request is live.
    ASSERT_TRUE(logs.sink->wait_for(kIbkr, "subscription active for ACME"));
    switch (c.kind) {
      case Kind::Depth:
        feed->depth.reset();
        // The one pushed item is what lets the task see its receiver gone.
        tws.push_depth_l2(req->request_id, 0, "ARCA", 0, 1, "10.00", "100", true);
        break;
      case Kind::Trades:
        feed->trades.reset();
        tws.push_trade(req->request_id, 45296, "10.00", "5", 0, "NYSE", "");
        break;
      case Kind::MarketData:
        feed->rt_volume.reset();
        tws.push_tick_size(req->request_id, 8, "100");
        break;
    }
    ASSERT_TRUE(logs.sink->wait_for(kIbkr, c.ended)) << c.ended;
    EXPECT_TRUE(logs.sink->has(kIbkr, "debug", c.dropped)) << c.dropped;
    EXPECT_TRUE(tws.wait_cancelled(*req));
    // Only the depth stream's end clears the connected flag.
    EXPECT_EQ(feed->connected->load(), c.kind != Kind::Depth);
    close_and_drain(tws, *feed);
  }
}

TEST(IbkrLink, AFailedConnectStartsNothing) {
  LogCapture logs;
  platform::runtime::Runtime rt(2, 1);
  // All ten ids the connect tries are refused, so subscribe fails with ClientIdInUse after ten
  // connections and sends no market request or Subscribing line.
  ft::FakeTws tws({.refused_client_ids = {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109}});
  auto [stop, stop_rx] = platform::runtime::make_watch(false);
  auto feed = rt.block_on(
      vessum::ibkr_client::subscribe(rt.executor(), args_for(tws.port()), "ACME", std::move(stop_rx), false));
  ASSERT_FALSE(feed.has_value());
  EXPECT_EQ(feed.error().kind, platform::tws::ErrorKind::ClientIdInUse);
  EXPECT_EQ(tws.connections(), 10);
  EXPECT_TRUE(tws.market_requests().empty());
  EXPECT_EQ(logs.sink->count("Subscribing"), 0u);
}

}  // namespace
