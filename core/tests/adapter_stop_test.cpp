// An ended session of either adapter acts on nothing and answers nothing as success: after its
// handle's stop (or disconnect), and for IBKR after its link is lost (TWS closed the connection, or
// stopped answering), every operation that acts, or changes what the session is, fails with
// Error::not_sent naming what was not sent, and the broker's side receives nothing of it.
#include <algorithm>
#include <functional>
#include <thread>

#include "dxtrade_fixture.hpp"
#include "ibkr_fixture.hpp"
#include "tessiv_core/debug.hpp"
#include "tessiv_core/dxtrade/debug.hpp"

namespace {

using tessiv_core::BrokerHandle;
using tessiv_core::Error;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class T>
std::optional<Error> error_of(const tessiv_core::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// One operation and the word its refusal names.
struct Operation {
  const char* what;
  std::function<std::optional<Error>(BrokerHandle&)> call;  // its error; nothing when it succeeded
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"Order",
       [](BrokerHandle& h) {
         return error_of(h.place_order("AAPL", "BUY", "LIMIT", 1, 10.0, "DAY", std::nullopt, std::nullopt));
       }},
      {"Order",
       [](BrokerHandle& h) {
         return error_of(h.place_order("AAPL", "SELL", "MARKET", 2, std::nullopt, "DAY", "CLOSING", "265598"));
       }},
      {"Cancel", [](BrokerHandle& h) { return error_of(h.cancel_order("4711", "7")); }},
      {"Close", [](BrokerHandle& h) { return error_of(h.close_position("P1", "AAPL")); }},
      {"Account switch", [](BrokerHandle& h) { return error_of(h.switch_account("4712")); }},
      {"Short locate request", [](BrokerHandle& h) { return error_of(h.request_short_locate("AAPL", 100, "LOCA")); }},
      {"Short locate accept", [](BrokerHandle& h) { return error_of(h.accept_short_locate("L1")); }},
      {"Short locate decline", [](BrokerHandle& h) { return error_of(h.decline_short_locate("L1")); }},
      {"Order history request", [](BrokerHandle& h) { return error_of(h.request_order_history(0, 1700000000000)); }},
      {"Quote subscription",
       [](BrokerHandle& h) {
         return error_of(h.subscribe_quotes({"AAPL", "MSFT"}));
       }},
  };
  return ops;
}

// A live session and a count of what its broker's side has received so far.
struct Peer {
  std::shared_ptr<BrokerHandle> handle;
  std::function<std::size_t()> received;
};

// How the session ends, once it has placed a live order.
using End = std::function<void(BrokerHandle&)>;
const End kStop = [](BrokerHandle& h) { h.stop(); };
const End kDisconnect = [](BrokerHandle& h) { h.disconnect(); };

bool wait_more(const Peer& peer, std::size_t than) {
  const auto until = Clock::now() + 10s;
  while (peer.received() <= than) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void check_ended(const Peer& peer, const End& end) {
  // Live, an order reaches the peer: the count sees what the operations below would send.
  const std::size_t live = peer.received();
  auto placed = peer.handle->place_order("AAPL", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt);
  ASSERT_TRUE(placed) << placed.error().to_string();
  ASSERT_TRUE(wait_more(peer, live)) << "the live order did not reach the peer";
  std::this_thread::sleep_for(200ms);  // whatever the live order brings has arrived

  end(*peer.handle);
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t before = peer.received();
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.what);
    const auto e = op.call(*peer.handle);
    if (!e) {
      ADD_FAILURE() << "answered success after the session ended";
      continue;
    }
    EXPECT_EQ(e->kind(), Error::Kind::Broker);
    EXPECT_EQ(e->to_string(), "broker error: " + std::string(op.what) + " not sent: the broker session has ended");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.received(), before) << "something reached the peer after the session ended";
}

class AdapterStopTest : public dxtest::DxTradeTest {};

}  // namespace

TEST_F(AdapterStopTest, NothingOfAnEndedDxTradeSessionActs) {
  tessiv_core::DebugCapture quiet(tessiv_core::dxtrade::session_debug());
  for (const auto& [name, end] : {std::pair{"stop", kStop}, std::pair{"disconnect", kDisconnect}}) {
    SCOPED_TRACE(name);
    start();
    auto session = connected();
    ASSERT_TRUE(session.handle);
    check_ended({session.handle, [this] { return platform->requests().size(); }}, end);
  }
}

TEST(AdapterStop, NothingOfAnEndedIbkrSessionActs) {
  namespace ib = tessiv_core::ibkr;
  enum class How { Stop, Disconnect, TwsClosed, TwsDeaf };
  const std::pair<How, const char*> ends[] = {
      {How::Stop, "stop"}, {How::Disconnect, "disconnect"}, {How::TwsClosed, "TWS closed"}, {How::TwsDeaf, "TWS deaf"}};
  for (const auto& [how, name] : ends) {
    SCOPED_TRACE(name);
    testkit::tws::FakeTws tws;
    auto options = ibkr_test::fast_options();
    options.position_period = std::chrono::hours(1);
    if (how == How::TwsDeaf) {
      options.keep_alive_idle = 200ms;
      options.keep_alive_limit = 500ms;
    }
    auto session = ib::connect(ibkr_test::config_for(tws.address()), options);
    ASSERT_TRUE(session) << session.error().to_string();
    auto handle = std::dynamic_pointer_cast<ib::IbkrHandle>(session->handle);
    ASSERT_TRUE(handle);
    // A closed connection is noticed by the event threads, which the application runs once
    // connected; a deaf TWS by the keep-alive, which runs from the connect on.
    std::optional<tessiv_core::EventStream> stream;
    if (how == How::TwsClosed) {
      auto started = std::move(*session->streamer).start();
      ASSERT_TRUE(started) << started.error().to_string();
      stream = std::move(*started);
    }
    End end;
    switch (how) {
      case How::Stop:
        end = kStop;
        break;
      case How::Disconnect:
        end = kDisconnect;
        break;
      case How::TwsClosed:
      case How::TwsDeaf:
        end = [&tws, &handle, how](BrokerHandle&) {
          ASSERT_EQ(how == How::TwsClosed ? tws.close_connections() : tws.go_deaf(), 1);
          const auto until = Clock::now() + 30s;
          while (!handle->shutdown()->is_set() && Clock::now() < until) std::this_thread::sleep_for(10ms);
          ASSERT_TRUE(handle->shutdown()->is_set()) << "the session never learnt that its link was lost";
          ASSERT_FALSE(handle->shutdown()->stopped());
        };
        break;
    }
    // What TWS received, less the keep-alive's requests (message 49), which a live session sends
    // on its own.
    auto received = [&tws] {
      const auto all = tws.received();
      return static_cast<std::size_t>(
          std::count_if(all.begin(), all.end(), [](const auto& f) { return f.empty() || f[0] != "49"; }));
    };
    check_ended({session->handle, received}, end);
    session->handle->disconnect();
    if (stream) {
      stream->feeder.join();
      while (stream->events.recv_timeout(5s)) {
      }
    }
  }
}
