// The end of a DXtrade session's link: a push stream that ends by itself (closed, reset, or gone
// silent) is announced as a lost link; a stopped session sends nothing more, however many of its
// requests are stalled, and announces nothing.
#include <atomic>
#include <thread>

#include "dxtrade_fixture.hpp"
#include "tessiv_core/debug.hpp"
#include "tessiv_core/dxtrade/debug.hpp"
#include "tessiv_core/dxtrade/push_stream.hpp"

using namespace dxtest;
namespace dx = tessiv_core::dxtrade;
using tessiv_core::BrokerEvent;
using tessiv_core::Error;
using tessiv_core::RecvError;

namespace {

using Clock = std::chrono::steady_clock;

// The events of a stream until its channel ends (or `limit` passes): the non-Idle ones, and
// whether the channel ended.
struct Tail {
  std::vector<BrokerEvent> events;
  bool ended = false;
  std::size_t idles = 0;
};

Tail drain(tessiv_core::EventReceiver& events, std::chrono::milliseconds limit) {
  Tail t;
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto ev = events.recv_timeout(100ms);
    if (!ev) {
      if (ev.error() == RecvError::Disconnected) {
        t.ended = true;
        break;
      }
      continue;
    }
    if (std::holds_alternative<BrokerEvent::Idle>(ev->value)) {
      ++t.idles;
      continue;
    }
    t.events.push_back(std::move(*ev));
  }
  return t;
}

const BrokerEvent::ConnectionLost* lost_of(const Tail& t) {
  if (t.events.empty()) return nullptr;
  return std::get_if<BrokerEvent::ConnectionLost>(&t.events.back().value);
}

std::size_t lost_count(const Tail& t) {
  std::size_t n = 0;
  for (const auto& e : t.events) n += std::holds_alternative<BrokerEvent::ConnectionLost>(e.value);
  return n;
}

class DxLinkTest : public DxTradeTest {
 protected:
  DxLinkTest() {
    // Long enough that nothing in these tests ends by a timeout unless it is the one looked at.
    options.http_total_timeout = 60s;
    options.order_precheck_timeout = 60s;
  }
  // A connected session with its stream started; its first frames (the initial burst) are taken.
  // Ends its session when it goes, also when an assertion leaves the test early.
  struct Live {
    std::shared_ptr<tessiv_core::BrokerHandle> handle;
    tessiv_core::EventStream stream;
    Live(std::shared_ptr<tessiv_core::BrokerHandle> h, tessiv_core::EventStream s)
        : handle(std::move(h)), stream(std::move(s)) {}
    Live(Live&&) = default;
    ~Live() { finish(*this); }
  };
  Live live(tk::PlatformOptions o = {}) {
    start(std::move(o));
    auto s = connected();
    auto started = std::move(*s.streamer).start();
    EXPECT_TRUE(started);
    return Live{s.handle, std::move(*started)};
  }
  static void finish(Live& l) {
    if (l.handle) l.handle->disconnect();
    l.stream.events = tessiv_core::make_event_channel().second;
    if (l.stream.feeder.joinable()) l.stream.feeder.join();
  }
};

}  // namespace

// The platform ends the push stream: a close frame, the TCP connection ended without one (what a
// browser reports as 1006), or reset. The reader's last event names it, then the channel ends.
TEST_F(DxLinkTest, PushStreamEndedByThePlatformIsALostLink) {
  struct Row {
    const char* name;
    tk::PushEnd how;
    std::uint16_t code;
    std::string reason;
    std::string expected;  // the start of the reason
  } rows[] = {
      {"close frame", tk::PushEnd::CloseFrame, 1001, "going away",
       "push stream closed by the platform (1001: going away)"},
      {"close frame, no reason", tk::PushEnd::CloseFrame, 1011, "", "push stream closed by the platform (1011)"},
      {"dropped", tk::PushEnd::Drop, 0, "", "push stream closed by the platform (1006)"},
      {"reset", tk::PushEnd::Reset, 0, "", "push stream closed by the platform (1006)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto l = live();
    ASSERT_TRUE(l.stream.events.recv_timeout(10s));  // the reader runs
    platform->end_push_streams(r.how, r.code, r.reason);
    const auto tail = drain(l.stream.events, 20s);
    EXPECT_TRUE(tail.ended) << "the channel stays open";
    const auto* lost = lost_of(tail);
    ASSERT_NE(lost, nullptr) << "no ConnectionLost as the last event";
    EXPECT_EQ(lost_count(tail), 1u);
    EXPECT_EQ(lost->reason.rfind(r.expected, 0), 0u) << lost->reason;
    if (r.how == tk::PushEnd::CloseFrame) {
      EXPECT_EQ(lost->reason, r.expected);
    }
    finish(l);
  }
}

// A platform that goes silent without closing (unreachable behind a proxy: no FIN, no reset) is
// found by the keep-alive: it answers no ping, so the link is lost after the limit. A quiet
// platform that answers pings keeps the link, however long it sends nothing.
TEST_F(DxLinkTest, SilentPlatformIsFoundByTheKeepAlive) {
  options.push.keepalive_ping_after = 250ms;
  options.push.keepalive_limit = 3s;
  auto l = live();
  // Quiet but answering: two limits pass with Idle events only.
  const auto quiet = drain(l.stream.events, 6s);
  EXPECT_FALSE(quiet.ended);
  EXPECT_EQ(lost_of(quiet), nullptr) << lost_of(quiet)->reason;
  EXPECT_GE(quiet.idles, 3u);

  platform->mute_push(true);
  const auto t0 = Clock::now();
  const auto tail = drain(l.stream.events, 30s);
  EXPECT_TRUE(tail.ended);
  const auto* lost = lost_of(tail);
  ASSERT_NE(lost, nullptr) << "a silent platform is not found";
  EXPECT_EQ(lost->reason, "push stream silent: nothing from the platform for 3 s, keep-alive pings unanswered");
  EXPECT_LT(Clock::now() - t0, 25s);
  platform->mute_push(false);
  finish(l);
}

// A stopped session's reader ends at once, closing the stream, and announces nothing, also when
// the platform then closes its side; the same after disconnect.
TEST_F(DxLinkTest, StoppedSessionAnnouncesNoLostLink) {
  for (const bool by_disconnect : {false, true}) {
    SCOPED_TRACE(by_disconnect ? "disconnect" : "stop");
    options.push.stream_read_timeout = 10min;  // no Idle wakes the reader
    options.push.keepalive_ping_after = 10min;
    options.push.keepalive_limit = 20min;
    auto l = live();
    if (by_disconnect) {
      l.handle->disconnect();
    } else {
      l.handle->stop();
    }
    platform->end_push_streams(tk::PushEnd::Reset);
    const auto tail = drain(l.stream.events, 20s);
    EXPECT_TRUE(tail.ended) << "the reader goes on after the stop";
    EXPECT_EQ(lost_count(tail), 0u);
    l.stream.feeder.join();
  }
  // A stop that comes while the platform holds the stream mute ends it as well.
  auto l = live();
  platform->mute_push(true);
  l.handle->stop();
  const auto tail = drain(l.stream.events, 20s);
  EXPECT_TRUE(tail.ended);
  EXPECT_EQ(lost_count(tail), 0u);
  l.stream.feeder.join();
  platform->mute_push(false);
}

// An order whose pre-check is stalled when the session stops is never sent and says so; one whose
// own request is under way is aborted and says that the broker may have it. Nothing else goes out
// after the stop.
TEST_F(DxLinkTest, NothingLeavesAfterStop) {
  struct Row {
    const char* name;
    const char* stalled;
    bool order_reaches_platform;
    std::string error;
  } rows[] = {
      {"pre-check stalled", "/api/prospectiveMetrics/", false,
       "broker error: Order not sent: the broker session has ended"},
      {"order stalled", "/api/orders/single", true,
       "broker error: Order aborted: the broker session ended while its request was under way; the broker may have "
       "received it"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto l = live();
    tessiv_core::DebugCapture quiet(dx::session_debug());
    platform->stall(r.stalled);
    std::optional<tessiv_core::Result<std::string>> placed;
    std::jthread t([&] {
      placed = l.handle->place_order("AAPL", "BUY", "MARKET", 10, std::nullopt, "DAY", std::nullopt, std::nullopt);
    });
    ASSERT_TRUE(platform->wait_held(1, 10s));
    l.handle->stop();
    t.join();
    ASSERT_TRUE(placed);
    ASSERT_FALSE(*placed) << "the order went through after the stop";
    EXPECT_EQ(placed->error().kind(), Error::Kind::Broker);
    EXPECT_EQ(placed->error().to_string(), r.error);
    // Whatever the platform held is let go: nothing more arrives from the stopped session.
    platform->release();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(platform->requests("POST", "/api/orders/single").size(), r.order_reaches_platform ? 1u : 0u);

    const std::size_t before = platform->requests().size();
    auto cancel = l.handle->cancel_order("4711", "77");
    auto close = l.handle->close_position("P1", "AAPL");
    auto order = l.handle->place_order("AAPL", "SELL", "LIMIT", 1, 10.0, "DAY", std::nullopt, std::nullopt);
    auto search = l.handle->search_symbol("AA");
    ASSERT_FALSE(cancel);
    ASSERT_FALSE(close);
    ASSERT_FALSE(order);
    ASSERT_FALSE(search);
    EXPECT_EQ(cancel.error().to_string(), "broker error: Cancel not sent: the broker session has ended");
    EXPECT_EQ(close.error().to_string(), "broker error: Close not sent: the broker session has ended");
    EXPECT_EQ(order.error().to_string(), "broker error: Order not sent: the broker session has ended");
    EXPECT_EQ(search.error().kind(), Error::Kind::Broker);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(platform->requests().size(), before)
        << "a request left after the stop: " << platform->requests().back().path;
    finish(l);
  }
}

// Ten orders held at their pre-check: the disconnect returns at once, every order answers that it
// was not sent, and none of them ever reaches the platform.
TEST_F(DxLinkTest, TenStalledOrdersAndDisconnect) {
  auto l = live();
  tessiv_core::DebugCapture quiet(dx::session_debug());
  platform->stall("/api/prospectiveMetrics/");
  constexpr int kOrders = 10;
  std::vector<std::optional<tessiv_core::Result<std::string>>> placed(kOrders);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kOrders; ++i) {
    threads.emplace_back([&, i] {
      placed[i] =
          l.handle->place_order("AAPL", "BUY", "MARKET", 1 + i, std::nullopt, "DAY", std::nullopt, std::nullopt);
    });
  }
  ASSERT_TRUE(platform->wait_held(kOrders, 20s));
  const auto t0 = Clock::now();
  l.handle->disconnect();
  const auto disconnect_took = Clock::now() - t0;
  for (auto& t : threads) t.join();
  const auto all_answered = Clock::now() - t0;
  EXPECT_LT(disconnect_took, 5s);
  EXPECT_LT(all_answered, 15s);
  for (int i = 0; i < kOrders; ++i) {
    ASSERT_TRUE(placed[i]);
    ASSERT_FALSE(*placed[i]) << "order " << i << " went through";
    EXPECT_EQ(placed[i]->error().to_string(), "broker error: Order not sent: the broker session has ended");
  }
  platform->release();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(platform->requests("POST", "/api/orders/single").empty());
  finish(l);
}

// A stalled pre-check holds the order back only for its own short limit; its failure is only
// reported, the order is sent.
TEST_F(DxLinkTest, PreCheckHasAShortTimeLimit) {
  options.order_precheck_timeout = 500ms;
  auto l = live();
  tessiv_core::DebugCapture lines(dx::session_debug());
  platform->stall("/api/prospectiveMetrics/");
  const auto t0 = Clock::now();
  auto placed = l.handle->place_order("AAPL", "BUY", "MARKET", 5, std::nullopt, "DAY", std::nullopt, std::nullopt);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(*placed, "{}");
  EXPECT_LT(took, 20s);
  EXPECT_EQ(platform->requests("POST", "/api/orders/single").size(), 1u);
  const auto got = lines.lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].rfind("[order] pre-check failed (continuing): ", 0), 0u) << got[2];
  EXPECT_NE(got[2].find("timed out"), std::string::npos) << got[2];
  platform->release();
  finish(l);
}
