// QUIC relay client against the test relay over real sockets on the loopback.
#include "vessum/quic_client.hpp"

#include "control_reply.hpp"
#include "quic_client_control.hpp"

#include "relay_client_support.hpp"
#include "testkit/relay/envelopes.hpp"
#include "testkit/relay/quic_relay.hpp"
#include "testkit/relay/udp_gate.hpp"
#include "testkit/tls/test_ca.hpp"

namespace {

using namespace relay_test;
namespace tr = testkit::relay;
namespace env = testkit::relay::env;
namespace qc = vessum::quic_client;
constexpr const char* kTarget = "vessum::quic_client";
const std::string kOk = R"({"status":"ok"})";

TEST(QuicClientUrl, ResolveRulesAndErrors) {
  struct Case {
    const char* url;
    const char* error;  // empty: resolves
    const char* server_name;
    const char* first;  // first address
  } cases[] = {
      {"quic://127.0.0.1:4433", "", "127.0.0.1", "127.0.0.1:4433"},
      {"quic://[::1]:4433", "", "::1", "[::1]:4433"},
      {"quic://127.0.0.1:+4433", "", "127.0.0.1", "127.0.0.1:4433"},
      {"quic://localhost:4433", "", "localhost", ""},
      {"QUIC://127.0.0.1:4433", "QUIC URL must start with quic://", "", ""},
      {"https://relay:4433", "QUIC URL must start with quic://", "", ""},
      {"quic://relay.example.com", "QUIC URL must include port: relay.example.com", "", ""},
      {"quic://relay.example.com:4433/feed", "Invalid port '4433/feed': invalid digit found in string", "", ""},
      {"quic://relay.example.com:70000", "Invalid port '70000': number too large to fit in target type", "", ""},
      {"quic://relay.example.com:", "Invalid port '': cannot parse integer from empty string", "", ""},
      {"quic://no-such-host.invalid:4433", "DNS resolution failed for 'no-such-host.invalid': ", "", ""},
  };
  for (const auto& c : cases) {
    auto r = qc::resolve_quic_url(c.url);
    if (*c.error != '\0') {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.url << " -> " << r.error();
      continue;
    }
    if (!r) {
      ADD_FAILURE() << c.url << " -> " << r.error();
      continue;
    }
    EXPECT_EQ(r->server_name, c.server_name);
    ASSERT_FALSE(r->addresses.empty());
    if (*c.first != 0) {
      EXPECT_EQ(qc::endpoint_text(r->addresses.front()), c.first);
    }
  }
}

// An accepting reply only promises to contain "ok"; only a JSON object that says plainly that
// it failed is refused besides.
TEST(QuicClientControl, AuthReplies) {
  struct Case {
    const char* reply;
    bool accepted;
  } cases[] = {
      {R"({"status":"ok"})", true},
      {R"({"ok":true})", true},
      {R"(welcome "ok")", true},
      {R"({"status":"authenticated","result":"ok"})", true},
      {R"({"ok":true,"error":0})", true},
      {R"({"status":"ok","error":null})", true},
      {R"({"status":"ok","error":""})", true},
      {R"({"status":"ok","error":false})", true},
      {R"({"status":"welcome","ok":1})", true},
      {R"(["ok",false])", true},
      {"ok", false},
      {R"({"status":"authenticated"})", false},
      {R"({"ok":false,"error":"bad key"})", false},
      {R"({"ok":false,"note":"ok"})", false},
      {R"({"status":"ok","error":"bad key"})", false},
      {R"({"status":"ok","error":true})", false},
      {R"({"status":"denied","note":"ok"})", false},
      {R"({"status":"error","msg":"\"ok\""})", false},
      {R"({"status":"failed","result":"ok"})", false},
      {R"({"status":"Unauthorized","result":"ok"})", false},
      {R"({"status":"refused","result":"ok"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vessum::control_reply_accepted(c.reply), c.accepted) << c.reply;
}

class QuicFeed : public ::testing::Test {
 protected:
  QuicFeed() : ca(testkit::tls::TestCa::make()) {}

  tr::QuicRelayOptions relay_options(std::vector<tr::Script> scripts) {
    tr::QuicRelayOptions o;
    o.scripts = std::move(scripts);
    o.cert_file = ca.server().cert.string();
    o.key_file = ca.server().key.string();
    return o;
  }
  vessum::FeedChannels subscribe(const std::string& url, std::optional<std::string> key = std::nullopt,
                                 bool luld = false, bool l1 = false) {
    return channels_of(qc::subscribe(
        rt.executor(), {url, "SYM", std::move(key), luld, l1, watch.second, {.extra_ca_file = ca.ca().cert.string()}}));
  }

  // The feed of SYM through `gate`, with these transport settings.
  auto start_through(const tr::UdpGate& gate, const platform::quic::TransportSettings& transport) {
    return qc::detail::start_feed(rt.executor(),
                                  {"quic://127.0.0.1:" + std::to_string(gate.port()),
                                   "SYM",
                                   std::nullopt,
                                   false,
                                   false,
                                   watch.second,
                                   {.extra_ca_file = ca.ca().cert.string()}},
                                  transport);
  }

  testkit::tls::TestCa ca;
  LogCapture logs;
  platform::runtime::Runtime rt{2, 2};
  std::pair<platform::runtime::WatchSender<bool>, platform::runtime::WatchReceiver<bool>> watch =
      platform::runtime::make_watch(false);
};

// The greeting every accepting script begins with: auth line, reply, subscription line.
tr::Script accepted(tr::Script rest, int lines = 1) {
  tr::Script s{tr::expect(), tr::text(kOk), tr::expect(lines)};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

TEST_F(QuicFeed, ControlLinesByteForByte) {
  struct Case {
    std::optional<std::string> key;
    bool luld, l1;
    std::vector<std::string> lines;
    std::string connected;
  } cases[] = {
      {std::nullopt,
       false,
       false,
       {R"({"action":"auth","api_key":""})", R"({"action":"subscribe","symbol":"SYM"})"},
       "L2 QUIC: authenticated and subscribed to SYM"},
      {"k\"\\1",
       true,
       true,
       {R"({"action":"auth","api_key":"k\"\\1"})", R"({"action":"subscribe_l1","symbol":"SYM"})",
        R"({"action":"subscribe_luld","symbol":"SYM"})"},
       "L1 QUIC: authenticated and subscribed to SYM (with LULD)"},
  };
  for (const auto& c : cases) {
    LogCapture local;
    tr::QuicRelay relay(relay_options({accepted({}, static_cast<int>(c.lines.size()) - 1)}));
    auto [tx, rx] = platform::runtime::make_watch(false);
    auto f = channels_of(qc::subscribe(
        rt.executor(), {relay.url(), "SYM", c.key, c.luld, c.l1, rx, {.extra_ca_file = ca.ca().cert.string()}}));
    ASSERT_TRUE(relay.recorder().wait_received(0, c.lines.size(), 20s));
    EXPECT_EQ(relay.recorder().connection(0).received, c.lines);
    ASSERT_TRUE(local.sink->wait_for(kTarget, "authenticated"));
    EXPECT_TRUE(local.sink->has(kTarget, "info", c.connected));
    EXPECT_TRUE(local.sink->has(kTarget, "info", "L2 QUIC: connected to 127.0.0.1:" + std::to_string(relay.port())));
    EXPECT_TRUE(wait_until([&] { return f.connected_flag->load(); }));
    tx.send(true);
    EXPECT_TRUE(ends(f.depth));
  }
}

TEST_F(QuicFeed, DatagramsAndStreamFramesReachTheChannelsInOrder) {
  const auto d = [](std::uint64_t seq, std::int64_t size) { return env::encode(env::Depth{.seq = seq, .size = size}); };
  tr::QuicRelay relay(relay_options({accepted({
      tr::binary(d(1, 1)), tr::pause(50ms), tr::frame(d(2, 2)),
      tr::frame(""),  // length 0: does not decode
      tr::frame(env::padded(env::Depth{.seq = 3, .size = 3}, 1'000'000)),
      tr::frame(env::padded(env::Depth{.seq = 4, .size = 4}, 1'000'001)),  // refused
      tr::raw_stream(std::string("\0\0\0", 3)),                            // cut short: dropped
      tr::raw_stream([&] {                                                 // two frames: only the first counts
        std::string two;
        for (auto body : {d(5, 5), d(6, 6)}) {
          const auto n = static_cast<std::uint32_t>(body.size());
          two += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
        }
        return two;
      }()),
      tr::pause(50ms), tr::binary(env::encode(env::Trade{.seq = 9, .time = "t", .price = 1.5, .size = 7})),
      tr::frame(d(10, 10), 500),  // 500 streams in a row
  })}));
  auto f = subscribe(relay.url());
  for (std::int64_t want : {1, 2, 3, 5}) {
    auto r = next(f.depth, 20s);
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->size, want);
  }
  auto t = next(f.trades);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size, 7);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(next(f.depth, 20s)) << "stream frame " << i;
  EXPECT_TRUE(logs.sink->has(kTarget, "warning", "QUIC reliable stream payload too large: 1000001 bytes"));
  EXPECT_EQ(logs.sink->count("Failed to decode QUIC stream payload: "), 1u);
  // Datagrams and streams are separate carriers, so which gap is seen first depends on timing.
  EXPECT_TRUE(logs.sink->wait_for(kTarget, "L2 QUIC seq gap: "));
}

TEST_F(QuicFeed, RefusalsFailTheAttemptWithAClearError) {
  auto other = ca.issue("other", {"other.test"}, {});
  struct Case {
    const char* name;
    testkit::tls::CertFiles server;
    std::string alpn;
    std::string reply;
    const char* want;
  } cases[] = {
      {"refused key", ca.server(), "orvane-l2", R"({"ok":false,"error":"bad key"})",
       R"(QUIC auth failed: {"ok":false,"error":"bad key"})"},
      {"wrong alpn", ca.server(), "orvane-other", kOk, "alpn|application protocol"},
      {"wrong host", other, "orvane-l2", kOk, "match"},
      {"untrusted", ca.untrusted_server(), "orvane-l2", kOk, "certificate"},
  };
  for (const auto& c : cases) {
    LogCapture local;
    auto o = relay_options({{tr::expect(), tr::text(c.reply), tr::expect()}});
    o.cert_file = c.server.cert.string();
    o.key_file = c.server.key.string();
    o.alpn = c.alpn;
    tr::QuicRelay relay(std::move(o));
    auto [tx, rx] = platform::runtime::make_watch(false);
    auto f = channels_of(qc::subscribe(
        rt.executor(), {relay.url(), "SYM", "secret-key", false, false, rx, {.extra_ca_file = ca.ca().cert.string()}}));
    ASSERT_TRUE(local.sink->wait_for(kTarget, "L2 QUIC connection error for SYM: ", 30s)) << c.name;
    std::string line;
    for (const auto& l : local.sink->lines()) {
      if (l.text.rfind("L2 QUIC connection error for SYM: ", 0) == 0 && line.empty()) line = l.text;
      EXPECT_EQ(l.text.find("secret-key"), std::string::npos) << l.text;
    }
    std::string lower = line;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool found = false;
    std::string wants = c.want;
    for (auto& ch : wants) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (std::size_t at = 0; at != std::string::npos;) {
      const auto bar = wants.find('|', at);
      const auto one = wants.substr(at, bar == std::string::npos ? bar : bar - at);
      found = found || lower.find(one) != std::string::npos;
      at = bar == std::string::npos ? bar : bar + 1;
    }
    EXPECT_TRUE(found) << c.name << ": " << line;
    EXPECT_FALSE(f.connected_flag->load());
    // The depth channel is told the same, at once.
    const auto downs = read_downs(f.depth, 1);
    ASSERT_EQ(downs.reasons.size(), 1u) << c.name;
    EXPECT_EQ(downs.reasons.front(), line) << c.name;
    tx.send(true);
    EXPECT_TRUE(ends(f.depth)) << c.name;
  }
}

TEST_F(QuicFeed, ControlReplyLimits) {
  const std::string big = kOk + std::string(4096 - kOk.size(), ' ');
  struct Case {
    std::string reply;
    const char* want;  // empty: accepted
  } cases[] = {
      {big, ""}, {big + " ", "QUIC auth failed"},  // never reached: the reader gives up first
  };
  for (const auto& c : cases) {
    LogCapture local;
    tr::QuicRelay relay(relay_options({{tr::expect(), tr::text(c.reply), tr::expect()}}));
    auto [tx, rx] = platform::runtime::make_watch(false);
    auto f = channels_of(qc::subscribe(
        rt.executor(), {relay.url(), "SYM", {}, false, false, rx, {.extra_ca_file = ca.ca().cert.string()}}));
    if (*c.want == '\0') {
      EXPECT_TRUE(relay.recorder().wait_received(0, 2, 20s));
    } else {
      ASSERT_TRUE(local.sink->wait_for(kTarget, "connection error", 20s));
      EXPECT_TRUE(local.sink->has(kTarget, "warning", "L2 QUIC connection error for SYM: Response too large"));
    }
    tx.send(true);
    EXPECT_TRUE(ends(f.depth));
    if (HasFailure()) {
      for (const auto& l : local.sink->lines())
        std::cerr << l.target << " " << l.level << " " << l.text.substr(0, 200) << "\n";
    }
  }
}

// Each connection is framed on the depth channel by its marks: up once subscribed, down when it
// is lost, so that the rows of a lost connection never mix with the next one's.
TEST_F(QuicFeed, ClosedConnectionIsMadeAgainAfterThreeSeconds) {
  tr::QuicRelay relay(relay_options(
      {accepted({tr::frame(env::encode(env::Depth{.seq = 7, .size = 7})), tr::pause(200ms), tr::close("bye")}),
       accepted({tr::frame(env::encode(env::Depth{.seq = 100, .size = 100}))})}));
  auto f = subscribe(relay.url());
  ASSERT_TRUE(relay.recorder().wait_received(1, 2, 30s));
  const auto gap = relay.recorder().connection(1).opened - *relay.recorder().connection(0).ended;
  EXPECT_GE(gap, 2800ms);
  EXPECT_LT(gap, 8000ms);
  EXPECT_EQ(depth_trace(f.depth, 5), "up 7 down up 100");
  EXPECT_TRUE(logs.sink->has(kTarget, "info", "L2 QUIC disconnected for SYM, reconnecting in 3s..."));
  EXPECT_EQ(logs.sink->count("seq gap"), 0u);
}

TEST_F(QuicFeed, ShutdownClosesWithReasonAndEndsTheTask) {
  tr::QuicRelay relay(relay_options({accepted({})}));
  auto started = qc::subscribe(
      rt.executor(),
      {relay.url(), "SYM", std::nullopt, false, false, watch.second, {.extra_ca_file = ca.ca().cert.string()}});
  ASSERT_TRUE(started);
  auto& f = started->channels;
  ASSERT_TRUE(wait_until([&] { return f.connected_flag->load(); }));
  watch.first.send(true);
  EXPECT_TRUE(relay.recorder().wait_event(0, "closed:0:shutdown", 15s));
  EXPECT_TRUE(ends(f.depth));
  EXPECT_FALSE(f.connected_flag->load());
  EXPECT_TRUE(logs.sink->has(kTarget, "info", "L2 QUIC: shutdown signal for SYM"));
  EXPECT_TRUE(logs.sink->has(kTarget, "info", "L2 QUIC: clean disconnect for SYM"));
  EXPECT_EQ(logs.sink->count("reconnecting"), 0u);
  EXPECT_EQ(rt.block_on(started->task.join()), platform::runtime::TaskEnd::Completed);
}

// Keep-alive probes carry a quiet relay across more than the idle limit; a relay that stops
// answering without closing is found by that limit and the connection is left.
TEST_F(QuicFeed, QuietRelayStaysConnectedAndASilentOneIsLeft) {
  tr::QuicRelay relay(relay_options(
      {accepted({tr::pause(2500ms), tr::binary(env::encode(env::Depth{.seq = 1, .size = 7})), tr::pause(60s)})}));
  tr::UdpGate gate({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
  auto transport = qc::default_transport();
  transport.idle_timeout = 1000ms;
  transport.keep_alive = 250ms;
  auto started = start_through(gate, transport);
  ASSERT_TRUE(started);
  auto& f = started->channels;
  auto d = next(f.depth, 20s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 7);
  EXPECT_EQ(logs.sink->count("connection error"), 0u);
  EXPECT_EQ(relay.recorder().connections(), 1u);
  EXPECT_TRUE(f.connected_flag->load());
  gate.mute();
  ASSERT_TRUE(logs.sink->wait_for(kTarget, "L2 QUIC connection error for SYM: ", 15s));
  // The task logs the error first and then lowers the flag.
  EXPECT_TRUE(wait_until([&] { return !f.connected_flag->load(); }));
  EXPECT_EQ(depth_trace(f.depth, 1), "down");
}

// A relay that stops answering right after its last record is left within the idle limit
// counted from that record: the keep-alive probes that go unanswered meanwhile do not extend it
// (scaled down here: an idle limit of 3 s with probes after 2.8 s; a probe that restarted the
// limit would leave the connection only after 5.8 s, so the margin either way holds on a busy
// machine).
TEST_F(QuicFeed, DeadRelayIsLeftWithinTheIdleLimitOfItsLastPacket) {
  tr::QuicRelay relay(relay_options(
      {accepted({tr::pause(300ms), tr::frame(env::encode(env::Depth{.seq = 1, .size = 7})), tr::pause(60s)})}));
  tr::UdpGate gate({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
  auto transport = qc::default_transport();
  transport.idle_timeout = 3000ms;
  transport.keep_alive = 2800ms;
  auto started = start_through(gate, transport);
  ASSERT_TRUE(started);
  auto& f = started->channels;
  ASSERT_EQ(depth_trace(f.depth, 2), "up 7");
  gate.mute();  // the last packet from the relay came with the record
  const auto muted = std::chrono::steady_clock::now();
  ASSERT_EQ(depth_trace(f.depth, 1), "down");
  const auto found = std::chrono::steady_clock::now() - muted;
  EXPECT_LT(found, 4400ms) << "a dead relay is found by the idle limit, not after it plus a probe interval";
  EXPECT_TRUE(logs.sink->has(kTarget, "warning", "L2 QUIC connection error for SYM: QUIC datagram read error: idle timeout"))
      << "the connection ended by the idle limit";
}

// The shutdown signal lands at spread-out moments of an attempt (handshake, control exchange,
// receiving), each a race against an operation on the connection's strand: the task always ends
// cleanly and its channels close.
TEST_F(QuicFeed, ShutdownRacedAgainstEveryStepEndsTheTask) {
  constexpr int kRounds = 30;
  std::vector<tr::Script> scripts(kRounds, accepted({tr::binary(env::encode(env::Depth{.seq = 1}))}));
  tr::QuicRelay relay(relay_options(std::move(scripts)));
  for (int i = 0; i < kRounds; ++i) {
    auto [tx, rx] = platform::runtime::make_watch(false);
    auto started = qc::subscribe(
        rt.executor(), {relay.url(), "SYM", std::nullopt, false, false, rx, {.extra_ca_file = ca.ca().cert.string()}});
    ASSERT_TRUE(started);
    // The delay only spreads the moment of the signal over the attempt's steps.
    std::this_thread::sleep_for(std::chrono::microseconds(i * 600));
    tx.send(true);
    EXPECT_EQ(rt.block_on(started->task.join()), platform::runtime::TaskEnd::Completed) << i;
    auto& depth = started->channels.depth;  // may have received the record before the signal
    EXPECT_TRUE(wait_until([&] {
      while (depth.try_receive()) {
      }
      return depth.is_finished();
    })) << i;
  }
}

TEST_F(QuicFeed, ReachesARelayOnIpv6) {
  auto v6 = ca.issue("v6", {}, {"::1"});
  auto o = relay_options({accepted({tr::binary(env::encode(env::Depth{.seq = 1, .size = 42}))})});
  o.cert_file = v6.cert.string();
  o.key_file = v6.key.string();
  o.bind_address = "::1";
  tr::QuicRelay relay(std::move(o));
  auto f = subscribe(relay.url("::1"));
  auto d = next(f.depth, 20s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 42);
  EXPECT_TRUE(logs.sink->has(kTarget, "info", "L2 QUIC: connected to [::1]:" + std::to_string(relay.port())));
}

// A relay that cannot be had when the feed starts (nothing answers on its port, or the relay there
// refuses the key): every attempt puts a down mark saying why (the warning's own text, without the
// key) while the connected flag stays down; the first attempt once an accepting relay serves that
// port puts the up mark, followed by that connection's rows.
TEST_F(QuicFeed, UnavailableRelayIsReportedAtEveryAttemptUntilOneAccepts) {
  struct Case {
    const char* name;
    bool refusing;    // a relay that refuses the key serves the port; else nothing answers there
    const char* why;  // in every reason
  } cases[] = {
      {"nothing answers", false, "handshake timed out"},
      {"key refused", true, "invalid api key"},
  };
  for (const auto& c : cases) {
    LogCapture local;
    HeldPort held(SOCK_DGRAM);
    std::optional<tr::QuicRelay> refusing;
    if (c.refusing) {
      auto o = relay_options({});
      o.later = {tr::auth()};
      o.required_api_key = "good";
      refusing.emplace(std::move(o));
    }
    const auto port = refusing ? refusing->port() : held.port();
    const std::string url = "quic://127.0.0.1:" + std::to_string(port);
    auto [tx, rx] = platform::runtime::make_watch(false);
    auto transport = qc::default_transport();
    transport.handshake_timeout = 2500ms;  // for the port where nothing answers
    auto started = qc::detail::start_feed(
        rt.executor(), {url, "SYM", "secret-key", false, false, rx, {.extra_ca_file = ca.ca().cert.string()}},
        transport);
    ASSERT_TRUE(started) << c.name;
    auto& f = started->channels;
    // An attempt that failed while the relays were being changed over may have another reason.
    auto check = [&](const std::string& reason, bool before_change) {
      EXPECT_EQ(reason.rfind("L2 QUIC connection error for SYM: ", 0), 0u) << c.name << ": " << reason;
      if (before_change) {
        EXPECT_NE(reason.find(c.why), std::string::npos) << c.name << ": " << reason;
      }
      EXPECT_EQ(reason.find("secret-key"), std::string::npos) << reason;
      EXPECT_TRUE(local.sink->has(kTarget, "warning", reason)) << c.name << ": " << reason;
    };
    const auto unavailable = read_downs(f.depth, 2);
    ASSERT_EQ(unavailable.reasons.size(), 2u) << c.name;
    for (const auto& reason : unavailable.reasons) check(reason, true);
    EXPECT_FALSE(f.connected_flag->load()) << c.name;

    held.release();
    refusing.reset();
    auto o = relay_options({accepted({tr::frame(env::encode(env::Depth{.seq = 1, .size = 7}))})});
    o.port = port;
    tr::QuicRelay relay(std::move(o));
    const auto reached = read_downs(f.depth, 100);  // an attempt may have failed before the relay served
    ASSERT_TRUE(reached.up) << c.name;
    for (const auto& reason : reached.reasons) check(reason, false);
    EXPECT_EQ(local.sink->count("L2 QUIC connection error for SYM: "), 2 + reached.reasons.size())
        << c.name << ": one down mark per attempt";
    EXPECT_TRUE(f.connected_flag->load()) << c.name;
    EXPECT_EQ(depth_trace(f.depth, 1), "7") << c.name;
    tx.send(true);
    EXPECT_TRUE(ends(f.depth)) << c.name;
  }
}

// A level-1 feed's depth channel carries its connection's marks alone: up once subscribed, down
// with the reason when the relay closes the connection, up again once it is made anew; the depth
// records the relay sends meanwhile are dropped.
TEST_F(QuicFeed, LevelOneFeedMarksItsConnectionsWithoutRows) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  const auto depth = tr::frame(env::encode(env::Depth{.seq = 1, .size = 3}));
  tr::QuicRelay relay(relay_options(
      {accepted({depth, tr::frame(env::encode(env::Trade{.seq = 2, .time = "a"})), tr::hold(gate), tr::close("bye")}),
       accepted({depth, tr::frame(env::encode(env::Trade{.seq = 2, .time = "b"}))})}));
  auto f = subscribe(relay.url(), std::nullopt, false, true);
  auto t = next(f.trades, 20s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->time, "a");
  EXPECT_EQ(depth_trace(f.depth, 1), "up");
  EXPECT_TRUE(f.connected_flag->load());
  EXPECT_FALSE(f.depth.try_receive()) << "a level-1 feed puts no depth rows";

  gate->store(true);
  const auto lost = read_downs(f.depth, 1);
  ASSERT_EQ(lost.reasons.size(), 1u);
  EXPECT_EQ(lost.reasons.front().rfind("L2 QUIC connection error for SYM: ", 0), 0u) << lost.reasons.front();
  EXPECT_NE(lost.reasons.front().find("bye"), std::string::npos) << lost.reasons.front();
  EXPECT_TRUE(logs.sink->has(kTarget, "warning", lost.reasons.front())) << lost.reasons.front();
  t = next(f.trades, 20s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->time, "b");
  EXPECT_EQ(depth_trace(f.depth, 1), "up");
  EXPECT_FALSE(f.depth.try_receive()) << "a level-1 feed puts no depth rows";
  EXPECT_TRUE(f.connected_flag->load());
  EXPECT_EQ(relay.recorder().connections(), 2u);
}

}  // namespace
