// WebSocket relay client against the test relay over real sockets on 127.0.0.1.
#include "vessum/ws_client.hpp"

#include "ws_client_conn.hpp"
#include "ws_client_url.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "relay_client_support.hpp"
#include "testkit/relay/envelopes.hpp"
#include "testkit/relay/msgpack_writer.hpp"
#include "testkit/relay/ws_relay.hpp"
#include "testkit/tls/test_ca.hpp"

namespace {

using namespace relay_test;
namespace tr = testkit::relay;
namespace env = testkit::relay::env;
// Log target of the client's own lines; the has, wait_for and count checks below match only lines
// logged under it.
constexpr const char* kTarget = "vessum::ws_client";

// Five cases: no key leaves the URL as it is; a key is appended as api_key after '?', or after '&'
// when a query exists; an empty key still adds "api_key=" with no value; reserved bytes are
// percent-encoded, '&' as %26 and 'é' as its two UTF-8 bytes %C3%A9, while '~', '-', '.' and '_'
// stay.
TEST(WsClientUrl, RequestUrlCarriesTheKeyAsOneQueryValue) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
    const char* want;
  } cases[] = {
      {"wss://r.example/api/ws/l2", std::nullopt, "wss://r.example/api/ws/l2"},
      {"wss://r.example/api/ws/l2", "Abc123", "wss://r.example/api/ws/l2?api_key=Abc123"},
      {"wss://r.example/api/ws/l2?x=1", "Abc123", "wss://r.example/api/ws/l2?x=1&api_key=Abc123"},
      {"wss://r.example/api/ws/l2", "", "wss://r.example/api/ws/l2?api_key="},
      {"wss://r.example/l2", "a&b#c d/é~-._", "wss://r.example/l2?api_key=a%26b%23c%20d%2F%C3%A9~-._"},
  };
  // Exact string comparison per case; a failing case names its URL.
  for (const auto& c : cases) EXPECT_EQ(vessum::ws_client::request_url(c.url, c.key), c.want) << c.url;
}

// The request URL carries the key: a URL that does not parse is reported without it.
TEST(WsClientUrl, UnparsableUrlIsReportedWithoutTheKey) {
  // Port 99999 is outside the 16-bit range, so parsing fails on a URL whose query already holds
  // the key.
  const auto r = vessum::ws_client::parse_ws_url(vessum::ws_client::request_url("ws://127.0.0.1:99999/l2", "SECRET"));
  ASSERT_FALSE(r);
  // The exact text proves the query was cut off: the reported URL ends at /l2, with no
  // ?api_key=SECRET.
  EXPECT_EQ(r.error(), "invalid URL (bad port): ws://127.0.0.1:99999/l2");
}

// The window shell sets the process locale: in a single-byte locale such as Latin-1 the C
// library counts bytes like 0xE9 ("é") as letters, and the key's encoding must not change.
TEST(WsClientUrl, PercentEncodingKeepsOnlyAsciiUnreservedBytesInAnyLocale) {
  // All 256 byte values, NUL and bytes above 0x7F included, so every kind of byte passes through
  // the encoder at once.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // The expectation is built by value comparisons, not isalnum, so it stays the same whatever
  // locale is active later in this test.
  auto expected = [&] {
    std::string out;
    for (unsigned char c : every_byte) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~';
      if (keep) {
        out.push_back(static_cast<char>(c));
      } else {
        constexpr char hex[] = "0123456789ABCDEF";
        // Upper-case hex from the high and low nibbles: 0xE9 is 233, 233>>4 is 14 giving 'E' and
        // 233&15 is 9, so "%E9".
        out += {'%', hex[c >> 4], hex[c & 15]};
      }
    }
    return out;
  }();
  // First pass under the process's current locale.
  EXPECT_EQ(vessum::ws_client::percent_encode(every_byte), expected);

  // A Latin-1 locale made for this test (skipped where the system cannot make one).
  const auto dir = std::filesystem::temp_directory_path() / ("vessum-locale-" + std::to_string(::getpid()));
  // The directory is named after the process id so parallel runs do not share it.
  std::filesystem::create_directories(dir);
  // A nonzero status from localedef means no Latin-1 locale was built; its output is discarded.
  const auto made = std::system(
      ("localedef -i de_DE -f ISO-8859-1 '" + (dir / "de_DE.ISO-8859-1").string() + "' >/dev/null 2>&1").c_str());
  ::setenv("LOCPATH", dir.c_str(), 1);
  // setlocale is only tried when localedef succeeded; a null result from either path leads to the
  // skip below.
  const char* set = made == 0 ? std::setlocale(LC_ALL, "de_DE.ISO-8859-1") : nullptr;
  // Second pass, under Latin-1 when it could be set.
  const auto encoded = vessum::ws_client::percent_encode(every_byte);
  // Locale, environment and directory are restored before any skip or assertion, so later tests
  // run in the "C" locale.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
  // Skipping only after cleanup keeps the temporary directory from staying behind.
  if (set == nullptr) GTEST_SKIP() << "no Latin-1 locale could be made here";
  EXPECT_EQ(encoded, expected);
  // "caf\xE9" is Latin-1 text: the single byte 0xE9 becomes %E9 and "caf" stays as it is.
  EXPECT_EQ(vessum::ws_client::request_url("wss://r.example/l2", std::string("caf\xE9")),
            "wss://r.example/l2?api_key=caf%E9");
}

TEST(WsClientUrl, KeyIsRefusedOverCleartextToARemoteHost) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
    bool allowed;
  } cases[] = {
      {"ws://relay.example.com/api/ws/l2", "k", false},
      {"ws://10.1.2.3:8080/l2", "k", false},
      {"WS://relay.example.com/l2", "k", false},
      {"ws://relay.example.com/api/ws/l2", std::nullopt, true},
      {"ws://relay.example.com/api/ws/l2", "", true},
      {"wss://relay.example.com/api/ws/l2", "k", true},
      {"ws://127.0.0.1:9000/l2", "k", true},
      {"ws://127.8.9.10/l2", "k", true},
      {"ws://localhost:9000/l2", "k", true},
      {"ws://[::1]:9000/l2", "k", true},
  };
  for (const auto& c : cases) {
    auto r = vessum::ws_client::check_key_transport(c.url, c.key);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!r) {
      EXPECT_NE(r.error().find("wss://"), std::string::npos) << r.error();
      // The text may hold a 'k' only where "key" starts, so the key value "k" never appears on its
      // own; if "key" is absent, no 'k' may be present either.
      EXPECT_EQ(r.error().find('k'), r.error().find("key"));  // the key itself is never in the text
    }
  }
  // subscribe refuses before starting anything, and says why in the log (without the key).
  LogCapture local;
  // A runtime and watch of its own, separate from any fixture.
  platform::runtime::Runtime rt(1, 1);
  auto [tx, rx] = platform::runtime::make_watch(false);
  // Positional Subscription fields: URL, symbol, key, luld, l1, shutdown receiver, TLS settings.
  auto r =
      vessum::ws_client::subscribe(rt.executor(), {"ws://relay.example.com/l2", "SYM", "secret", false, false, rx, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("secret"), std::string::npos);
  // The warning carries exactly the returned error text, after the symbol.
  EXPECT_TRUE(local.sink->has(kTarget, "warning", "L2 WS feed for SYM not started: " + r.error()));
  for (const auto& l : local.sink->lines()) EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
}

// One relay, one client, one runtime per test.
class WsFeed : public ::testing::Test {
 protected:
  // Per-test settings for start: an empty key means no api_key; luld and l1 choose what is
  // subscribed.
  struct Options {
    std::optional<std::string> key;
    bool luld = false;
    bool l1 = false;
    // Passed unchanged as the Subscription's TLS settings; empty by default.
    vessum::RelayTls tls;
    std::string url;                                              // default: the relay's url()
    std::optional<vessum::ws_client::detail::Timeouts> timeouts;  // default: the client's own
  };

  // The relay is made first so its URL is known; a failed start aborts this function through
  // ASSERT, leaving feed empty and task unset.
  void start(tr::WsRelayOptions ro, Options o) {
    relay = std::make_unique<tr::WsRelay>(std::move(ro));
    auto url = o.url.empty() ? relay->url() : o.url;
    vessum::Subscription sub{url, "SYM", o.key, o.luld, o.l1, shutdown_rx, o.tls};
    // Only detail::start_feed takes explicit timeouts; subscribe uses the client's own.
    auto r = o.timeouts ? vessum::ws_client::detail::start_feed(rt.executor(), std::move(sub), *o.timeouts)
                        : vessum::ws_client::subscribe(rt.executor(), std::move(sub));
    ASSERT_TRUE(r.has_value()) << r.error();
    feed.emplace(std::move(r->channels));
    // The task handle is kept so a test can join it after shutdown.
    task = std::move(r->task);
  }
  // Needs start to have run, since relay is null until then.
  const tr::Recorder& rec() const { return relay->recorder(); }
  // Sends true on the shared watch, which the feed's task takes as shutdown.
  void stop() { shutdown_tx.send(true); }

  // Members are destroyed in reverse order: task, feed and relay go before the watch, the runtime
  // and the log capture.
  LogCapture logs;
  platform::runtime::Runtime rt{2, 2};
  std::pair<platform::runtime::WatchSender<bool>, platform::runtime::WatchReceiver<bool>> watch =
      platform::runtime::make_watch(false);
  // References into watch, declared after it so the pair already exists when they are bound.
  platform::runtime::WatchSender<bool>& shutdown_tx = watch.first;
  platform::runtime::WatchReceiver<bool>& shutdown_rx = watch.second;
  std::unique_ptr<tr::WsRelay> relay;
  std::optional<vessum::FeedChannels> feed;
  platform::runtime::TaskHandle task;
};

// l1 swaps "subscribe" for "subscribe_l1" and L2 for L1 in the log; luld adds a second text and
// "(with LULD)"; the key shows in the request target encoded, "k&1" as "k%261".
TEST_F(WsFeed, SubscriptionTextsAndConnectedLine) {
  struct Case {
    bool l1, luld;
    std::optional<std::string> key;
    std::vector<std::string> texts;
    std::string target;
    std::string line;
  } cases[] = {
      {false,
       false,
       std::nullopt,
       {R"({"action":"subscribe","symbol":"SYM"})"},
       "/api/ws/l2",
       "L2 WS connected, subscribed to SYM"},
      {true,
       true,
       "k&1",
       {R"({"action":"subscribe_l1","symbol":"SYM"})", R"({"action":"subscribe_luld","symbol":"SYM"})"},
       "/api/ws/l2?api_key=k%261",
       "L1 WS connected, subscribed to SYM (with LULD)"},
      {false,
       true,
       "",
       {R"({"action":"subscribe","symbol":"SYM"})", R"({"action":"subscribe_luld","symbol":"SYM"})"},
       "/api/ws/l2?api_key=",
       "L2 WS connected, subscribed to SYM (with LULD)"},
  };
  for (const auto& c : cases) {
    LogCapture local;
    // Each case gets its own runtime, watch and relay, so connection 0 of the recorder belongs to
    // that case.
    platform::runtime::Runtime rt2(1, 1);
    auto [tx, rx] = platform::runtime::make_watch(false);
    // The relay's one script expects as many texts as the case lists.
    tr::WsRelay relay2({{{tr::expect(static_cast<int>(c.texts.size()))}}});
    auto r = vessum::ws_client::subscribe(rt2.executor(), {relay2.url(), "SYM", c.key, c.luld, c.l1, rx, {}});
    ASSERT_TRUE(r);
    // Waits until all the subscription texts have arrived on that connection.
    ASSERT_TRUE(relay2.recorder().wait_received(0, c.texts.size(), 15s));
    const auto conn = relay2.recorder().connection(0);
    EXPECT_EQ(conn.received, c.texts);
    EXPECT_EQ(conn.target, c.target);
    ASSERT_TRUE(local.sink->wait_for(kTarget, "WS connected"));
    EXPECT_TRUE(local.sink->has(kTarget, "info", c.line));
    // The flag is set by the feed's task, so it is polled rather than read once.
    EXPECT_TRUE(wait_until([&] { return r->channels.connected_flag->load(); }));
    // Setting the signal must end the depth channel and clear the flag.
    tx.send(true);
    EXPECT_TRUE(ends(r->channels.depth));
    EXPECT_FALSE(r->channels.connected_flag->load());
  }
}

// Frames arrive in this order after the subscribe; a snapshot becomes depth rows, bids before
// asks, each with operation 0 and the side read from its "side" field, so the second bid marked
// "ask" comes out as an ask.
TEST_F(WsFeed, EnvelopesReachTheirChannelsInOrder) {
  // A two-element msgpack array, uint 1 and "depth", that fails decoding: it is logged and
  // skipped, and the frames after it still arrive.
  const std::string bad = tr::MsgpackWriter().array(2).uint(1).str("depth").take();
  start(
      {{{tr::expect(),
         tr::binary(env::encode(
             env::Snapshot{.seq = 1,
                           .bids = {{.position = 0, .side = "bid", .price = 10.5, .size = 100},
                                    {.position = 1, .side = "ask", .price = 10.4, .size = 5}},
                           .asks = {{.position = 0, .side = "ask", .price = 10.6, .size = 7, .exchange = "ARCA"}}})),
         tr::binary(env::encode(env::Depth{
             .seq = 2, .position = 3, .operation = 7, .side = "bid", .price = 10.1, .size = 300, .exchange = "NSDQ"})),
         tr::binary(bad), tr::binary(env::encode(env::Trade{.seq = 3, .time = "09:30:00", .price = 10.55, .size = 50})),
         tr::binary(env::encode(env::RtVolume{.seq = 4, .total_volume = 1e6, .vwap = 10.2})),
         tr::binary(env::encode(
             env::ContractInfo{.seq = 5, .long_name = "Sym Inc", .industry = "Tech", .category = "Software"})),
         tr::binary(env::encode(env::DepthStatus{.seq = 9, .message = "halted"})),
         tr::binary(env::encode(env::Luld{.seq = 10, .limit_up = 11.5, .limit_down = 9.5, .indicator = "A"})),
         tr::binary(env::encode(env::Depth{.seq = 11, .position = 0, .operation = 2, .side = "ask"}))}}},
      {});
  // The expected rows below include the Depth sent with operation 7 coming out as operation 1, and
  // the last Depth with no price as price 0, size 0 and empty exchange.
  auto& f = *feed;
  struct Row {
    int position, operation;
    bool is_ask;
    double price;
    std::int64_t size;
    std::string exchange;
  } want[] = {{0, 0, false, 10.5, 100, ""},
              {1, 0, true, 10.4, 5, ""},
              {0, 0, true, 10.6, 7, "ARCA"},
              {3, 1, false, 10.1, 300, "NSDQ"},
              {0, 2, true, 0, 0, ""}};
  // Five rows: three from the snapshot, then the two Depth messages.
  for (const auto& w : want) {
    auto d = next(f.depth);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->position, w.position);
    EXPECT_EQ(d->operation, w.operation);
    EXPECT_EQ(d->is_ask, w.is_ask);
    EXPECT_EQ(d->price, w.price);
    EXPECT_EQ(d->size, w.size);
    EXPECT_EQ(d->exchange, w.exchange);
  }
  auto t = next(f.trades);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->time, "09:30:00");
  EXPECT_EQ(t->price, 10.55);
  EXPECT_EQ(t->size, 50);
  auto v = next(f.rt_volume);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->total_volume, 1e6);
  EXPECT_EQ(v->vwap, 10.2);
  auto ci = next(f.company_info);
  // company_info yields an optional inside the received value; both levels must be set.
  ASSERT_TRUE(ci && *ci);
  EXPECT_EQ((*ci)->long_name, "Sym Inc");
  EXPECT_EQ((*ci)->category, "Software");
  auto st = next(f.status);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "halted");
  auto l = next(f.luld);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->limit_up, 11.5);
  EXPECT_EQ(l->limit_down, 9.5);

  // The undecodable frame has no sequence number, so it causes no gap of its own.
  EXPECT_TRUE(logs.sink->wait_for(kTarget, "Failed to decode msgpack L2 message: "));
  // Sequence runs 1 to 5, then the status arrives with 9: 6, 7 and 8 are missing, so 3; 10 and 11
  // follow without a gap, so one gap line in all.
  EXPECT_TRUE(logs.sink->has(kTarget, "warning", "L2 seq gap: 3 messages missed (last=5, got=9)"));
  EXPECT_EQ(logs.sink->count("seq gap"), 1u);
}

// Only {"type":"Ping"} is answered with a pong text; lower-case "ping" is logged as unknown, a
// Status at debug, non-JSON not at all, and the WebSocket ping frame P1 gets a protocol pong.
TEST_F(WsFeed, AnswersPingsAndIgnoresOtherTexts) {
  start({{{tr::expect(), tr::text(R"({"type":"ping"})"), tr::text("[1,2]"), tr::text("not json"),
           tr::text(R"({"type":"Status","msg":"ok"})"), tr::text(R"({"type":"Ping","n":1})"), tr::expect(),
           tr::ping("P1"), tr::text(R"({"type":"Ping"})"), tr::expect()}}},
        {});
  // Three texts: the subscribe and the two pongs for the two "Ping" texts.
  ASSERT_TRUE(rec().wait_received(0, 3, 15s));
  EXPECT_EQ(rec().connection(0).received, (std::vector<std::string>{R"({"action":"subscribe","symbol":"SYM"})",
                                                                    R"({"action":"pong"})", R"({"action":"pong"})"}));
  // The control-frame pong carries the ping's payload P1.
  EXPECT_TRUE(rec().wait_event(0, "pong:P1", 15s));
  EXPECT_TRUE(logs.sink->has(kTarget, "debug", R"(L2 WS unknown text message: {"type":"ping"})"));
  EXPECT_TRUE(logs.sink->has(kTarget, "debug", "L2 WS unknown text message: [1,2]"));
  EXPECT_TRUE(logs.sink->has(kTarget, "debug", R"(L2 WS status message: {"type":"Status","msg":"ok"})"));
  EXPECT_EQ(logs.sink->count("not json"), 0u);
}

// Three scripted connections: the first closes after one row, the second is dropped right after
// the subscribe, the third sends one row.
TEST_F(WsFeed, LostConnectionIsMadeAgainAfterFiveSeconds) {
  start({{{tr::expect(), tr::binary(env::encode(env::Depth{.seq = 500, .size = 5})), tr::close()},
          {tr::expect(), tr::drop()},
          {tr::expect(), tr::binary(env::encode(env::Depth{.seq = 900, .size = 9}))}}},
        {});
  ASSERT_TRUE(rec().wait_received(2, 1, 30s));
  for (std::size_t i = 1; i < 3; ++i) {
    // The previous connection has ended by the time the third received its text, so ended is set;
    // the 4.8 s to 9 s window brackets the 5 s delay.
    const auto gap = rec().connection(i).opened - *rec().connection(i - 1).ended;
    EXPECT_GE(gap, 4800ms);
    EXPECT_LT(gap, 9000ms);
    EXPECT_EQ(rec().connection(i).received.front(), R"({"action":"subscribe","symbol":"SYM"})");
  }
  // Each subscribed connection is framed by its marks on the depth channel, so that no row of a
  // lost connection mixes with the next one's.
  EXPECT_EQ(depth_trace(feed->depth, 7), "up 5 down up down up 9");
  // Two reconnect lines, one for each lost connection.
  EXPECT_EQ(logs.sink->count("L2 WS disconnected for SYM, reconnecting in 5s..."), 2u);
  // Sequence 500 and then 900 on a new connection count as no gap.
  EXPECT_EQ(logs.sink->count("seq gap"), 0u);  // a new connection starts a new sequence
}

// A relay that stops answering without closing: the idle ping goes unanswered, the idle limit
// ends the connection, and the reconnect loop makes a new one.
TEST_F(WsFeed, SilentRelayIsFoundByIdlePingsAndConnectedAgain) {
  Options o;
  // Explicit timeouts passed through start_feed; the first connection sends one row and then
  // pauses 60 s, so only the client's own timing ends it.
  o.timeouts = vessum::ws_client::detail::Timeouts{5s, 5s, 800ms};
  start({{{tr::expect(), tr::binary(env::encode(env::Depth{.seq = 1, .size = 1})), tr::pause(60s)},
          {tr::expect(), tr::binary(env::encode(env::Depth{.seq = 1, .size = 2}))}}},
        o);
  // First connection up, row of size 1, down; second up, row of size 2.
  EXPECT_EQ(depth_trace(feed->depth, 5), "up 1 down up 2");
  // Exactly one error line, for the silent connection.
  EXPECT_EQ(logs.sink->count("L2 WS error: "), 1u);
  EXPECT_TRUE(logs.sink->wait_for(kTarget, "L2 WS disconnected for SYM, reconnecting in 5s...", 1s));
  EXPECT_EQ(rec().connections(), 2u);
}

// A listener that takes the TCP connection and never answers the opening handshake.
TEST_F(WsFeed, UnansweredHandshakeFailsTheAttempt) {
  // Port 0 lets the system pick a free port; the acceptor never reads or writes.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Options o;
  o.url = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/l2";
  // The unanswered attempt must fail under these timeouts within the 15 s wait below.
  o.timeouts = vessum::ws_client::detail::Timeouts{5s, 500ms, 800ms};
  start({}, o);
  // Accepting makes the TCP connect succeed; peer stays open for the test, so the failure is
  // neither a refusal nor a reset.
  auto peer = mute.accept();
  ASSERT_TRUE(logs.sink->wait_for(kTarget, "L2 WS connect failed", 15s));
  EXPECT_TRUE(logs.sink->wait_for(kTarget, "WebSocket handshake failed", 1s));
  EXPECT_EQ(logs.sink->count("refused"), 0u);  // no answer is not a refusal
  EXPECT_FALSE(feed->connected_flag->load());
}

TEST_F(WsFeed, ShutdownClosesTheConnectionAndEndsTheChannels) {
  // One script that only expects the subscribe, then holds the connection open.
  start({{{tr::expect()}}}, {});
  ASSERT_TRUE(wait_until([&] { return feed->connected_flag->load(); }));
  stop();
  // The relay may record the close handshake as "close" or only the transport's end as "closed";
  // either passes.
  EXPECT_TRUE(rec().wait_event(0, "close", 15s) || rec().wait_event(0, "closed", 1s));
  EXPECT_TRUE(ends(feed->depth));
  EXPECT_TRUE(ends(feed->luld));
  EXPECT_FALSE(feed->connected_flag->load());
  EXPECT_TRUE(logs.sink->has(kTarget, "info", "L2 WS task: shutdown signal for SYM, closing"));
  EXPECT_EQ(logs.sink->count("reconnecting"), 0u);
  // The handle lets a service wait for the old feed's end before it starts the next one.
  EXPECT_EQ(rt.block_on(task.join()), platform::runtime::TaskEnd::Completed);
}

// Covers both points at which shutdown can arrive before a feed is up.
TEST_F(WsFeed, ShutdownBeforeAndDuringConnect) {
  // Before: the signal is already set when the task first runs.
  {
    LogCapture local;
    auto [tx, rx] = platform::runtime::make_watch(false);
    tx.send(true);
    // Port 1 is never connected to: the task sees the signal before it tries.
    auto r = vessum::ws_client::subscribe(rt.executor(), {"ws://127.0.0.1:1/l2", "SYM", {}, false, false, rx, {}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(ends(r->channels.depth));
    EXPECT_TRUE(local.sink->has(kTarget, "info", "L2 WS task: shutdown before connect for SYM"));
  }
  // During: a listener that takes the TCP connection and never answers the opening handshake.
  LogCapture local;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto [tx, rx] = platform::runtime::make_watch(false);
  auto r = vessum::ws_client::subscribe(
      rt.executor(),
      {"ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/l2", "SYM", {}, false, false, rx, {}});
  ASSERT_TRUE(r);
  auto peer = mute.accept();
  // The pause lets the task reach the opening handshake before the signal is sent.
  std::this_thread::sleep_for(200ms);
  tx.send(true);
  EXPECT_TRUE(ends(r->channels.depth));
  EXPECT_TRUE(local.sink->has(kTarget, "info", "L2 WS task: shutdown during connect for SYM"));
}

TEST_F(WsFeed, DroppedDepthReceiverEndsALevelTwoFeedButNotALevelOne) {
  // The same script for a level-2 feed and then a level-1 feed.
  for (bool l1 : {false, true}) {
    LogCapture local;
    platform::runtime::Runtime rt2(1, 1);
    auto [tx, rx] = platform::runtime::make_watch(false);
    // The 300 ms pause lets the depth receiver be dropped before any record is sent.
    tr::WsRelay relay2({{{tr::expect(), tr::pause(300ms), tr::binary(env::encode(env::Depth{.seq = 1})),
                          tr::binary(env::encode(env::Trade{.seq = 2, .time = "t"}))}}});
    auto r = vessum::ws_client::subscribe(rt2.executor(), {relay2.url(), "SYM", {}, false, l1, rx, {}});
    ASSERT_TRUE(r);
    r->channels.depth.reset();  // its reader gone (for a level-1 feed, the reader of its connection marks)
    if (l1) {
      // A level-1 feed keeps delivering trades with its depth reader gone.
      EXPECT_TRUE(next(r->channels.trades)) << "a stray depth record or an unread mark must not end a level-1 feed";
      EXPECT_TRUE(r->channels.connected_flag->load());
      EXPECT_EQ(local.sink->count("Receiver dropped"), 0u);
    } else {
      // A level-2 feed ends, the trades channel included, and the relay sees a close.
      EXPECT_TRUE(ends(r->channels.trades));
      EXPECT_TRUE(local.sink->has(kTarget, "debug", "Receiver dropped, closing WS"));
      EXPECT_TRUE(relay2.recorder().wait_event(0, "close", 15s));
      EXPECT_FALSE(r->channels.connected_flag->load());
    }
    tx.send(true);
  }
}

TEST_F(WsFeed, TlsAndKeyRefusalsFailTheAttemptWithAClearError) {
  // other is issued for other.test, so its certificate does not match the relay URL's host.
  auto ca = testkit::tls::TestCa::make();
  auto other = ca.issue("other", {"other.test"}, {});
  // Reads a certificate and key pair into the relay's TLS identity.
  auto id = [](const testkit::tls::CertFiles& f) {
    return tr::TlsIdentity{testkit::tls::read_file(f.cert), testkit::tls::read_file(f.key)};
  };
  struct Case {
    const char* name;
    testkit::tls::CertFiles server;
    std::optional<std::string> key;
    const char* want;  // in the WARN line; empty: connects
  } cases[] = {
      {"trusted", ca.server(), "good", ""},
      {"refused key", ca.server(), "bad", "HTTP 401"},
      {"untrusted", ca.untrusted_server(), "good", "certificate verify failed"},
      {"wrong host", other, "good", "mismatch"},
  };
  for (const auto& c : cases) {
    LogCapture local;
    platform::runtime::Runtime rt2(1, 1);
    auto [tx, rx] = platform::runtime::make_watch(false);
    // The relay demands the key "good" and serves the case's certificate.
    tr::WsRelay relay2({.scripts = {{tr::expect()}}, .tls = id(c.server), .required_api_key = "good"});
    auto r = vessum::ws_client::subscribe(
        rt2.executor(), {relay2.url(), "SYM", c.key, false, false, rx, {.extra_ca_file = ca.ca().cert.string()}});
    ASSERT_TRUE(r);
    // An empty want string marks the case that must connect.
    if (*c.want == '\0') {
      EXPECT_TRUE(relay2.recorder().wait_received(0, 1, 15s)) << c.name;
      EXPECT_EQ(depth_trace(r->channels.depth, 1), "up") << c.name;
    } else {
      ASSERT_TRUE(local.sink->wait_for(kTarget, "L2 WS connect failed")) << c.name;
      const auto lines = local.sink->lines();
      bool found = false;
      for (const auto& l : lines) {
        // Only lines beginning with the connect-failure prefix must hold the expected text; every
        // line must lack "api_key".
        if (l.text.find("L2 WS connect failed (" + relay2.url() + "): ") == 0) {
          found = l.text.find(c.want) != std::string::npos;
          EXPECT_TRUE(found) << c.name << ": " << l.text;
        }
        EXPECT_EQ(l.text.find("api_key"), std::string::npos) << l.text;
      }
      EXPECT_TRUE(found) << c.name;
      EXPECT_FALSE(r->channels.connected_flag->load());
      // The depth channel is told the same, at once.
      const auto downs = read_downs(r->channels.depth, 1);
      ASSERT_EQ(downs.reasons.size(), 1u) << c.name;
      const auto& reason = downs.reasons.front();
      // rfind at position 0 is a prefix test.
      EXPECT_EQ(reason.rfind("L2 WS connect failed (" + relay2.url() + "): ", 0), 0u) << c.name << ": " << reason;
      EXPECT_NE(reason.find(c.want), std::string::npos) << c.name << ": " << reason;
      EXPECT_EQ(reason.find("api_key"), std::string::npos) << reason;
      // The down mark's reason is also the exact text of a warning line.
      EXPECT_TRUE(local.sink->has(kTarget, "warning", reason)) << c.name << ": " << reason;
    }
    tx.send(true);
    EXPECT_TRUE(ends(r->channels.depth)) << c.name;
  }
}

// A relay that is not there when the feed starts: every attempt puts a down mark saying why (the
// warning's own text, without the key) while the connected flag stays down; the first attempt
// once the relay listens on that port puts the up mark, followed by that connection's rows.
TEST_F(WsFeed, UnreachableRelayIsReportedAtEveryAttemptUntilItComesUp) {
  // The port is held so nothing listens on it: every connect must be refused, as check expects.
  HeldPort held(SOCK_STREAM);
  const std::string url = "ws://127.0.0.1:" + std::to_string(held.port()) + "/api/ws/l2";
  auto r = vessum::ws_client::subscribe(rt.executor(), {url, "SYM", "secret-key", false, false, shutdown_rx, {}});
  ASSERT_TRUE(r);
  auto& f = r->channels;
  auto check = [&](const std::string& reason) {
    EXPECT_EQ(reason.rfind("L2 WS connect failed (" + url + "): ", 0), 0u) << reason;
    EXPECT_NE(reason.find("Connection refused"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("secret-key"), std::string::npos) << reason;
    EXPECT_TRUE(logs.sink->has(kTarget, "warning", reason)) << reason;
  };
  // Two down marks, one per failed attempt, before the relay exists.
  const auto unreachable = read_downs(f.depth, 2);
  ASSERT_EQ(unreachable.reasons.size(), 2u);
  for (const auto& reason : unreachable.reasons) check(reason);
  EXPECT_FALSE(f.connected_flag->load());

  // The port is freed and the relay then binds the same port.
  held.release();
  tr::WsRelay relay(
      {.scripts = {{tr::expect(), tr::binary(env::encode(env::Depth{.seq = 1, .size = 5}))}}, .port = held.port()});
  // Reads down marks until the up mark; 100 is only a cap.
  const auto reached = read_downs(f.depth, 100);  // an attempt may have failed before the relay listened
  ASSERT_TRUE(reached.up);
  for (const auto& reason : reached.reasons) check(reason);
  // Log lines and down marks match one for one.
  EXPECT_EQ(logs.sink->count("L2 WS connect failed"), 2 + reached.reasons.size()) << "one down mark per attempt";
  EXPECT_TRUE(f.connected_flag->load());
  // The first row after the up mark is the new connection's size-5 row.
  EXPECT_EQ(depth_trace(f.depth, 1), "5");
  stop();
  EXPECT_TRUE(ends(f.depth));
}

// A level-1 feed's depth channel carries its connection's marks alone: up once subscribed, down
// with the reason when the relay closes the connection, up again once it is made anew; the depth
// records the relay sends meanwhile are dropped.
TEST_F(WsFeed, LevelOneFeedMarksItsConnectionsWithoutRows) {
  // The first connection's script waits on this flag, so the test decides when the relay closes
  // it.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  const auto depth = tr::binary(env::encode(env::Depth{.seq = 1, .size = 3}));
  start(
      {{{tr::expect(), depth, tr::binary(env::encode(env::Trade{.seq = 2, .time = "a"})), tr::hold(gate), tr::close()},
        {tr::expect(), depth, tr::binary(env::encode(env::Trade{.seq = 2, .time = "b"}))}}},
      {.l1 = true});
  auto& f = *feed;
  auto t = next(f.trades);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->time, "a");
  EXPECT_EQ(depth_trace(f.depth, 1), "up");
  EXPECT_TRUE(f.connected_flag->load());
  // The depth record sent before the trade was dropped: only the up mark reached the channel.
  EXPECT_FALSE(f.depth.try_receive()) << "a level-1 feed puts no depth rows";

  gate->store(true);
  const auto lost = read_downs(f.depth, 1);
  // The down mark for a relay-side close carries this reason.
  EXPECT_EQ(lost.reasons, std::vector<std::string>{"L2 WS connection closed by the relay"});
  t = next(f.trades);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->time, "b");
  EXPECT_EQ(depth_trace(f.depth, 1), "up");
  EXPECT_FALSE(f.depth.try_receive()) << "a level-1 feed puts no depth rows";
  EXPECT_TRUE(f.connected_flag->load());
  // Two connections: the closed one and the one made anew.
  EXPECT_EQ(rec().connections(), 2u);
}

}  // namespace
