/*
 * Tests the default behaviour of BrokerHandle's optional operations and the contract of the
 * channel made by make_event_channel. The handle under test overrides only the required
 * operations, so every other call reaches the base class default. The channel tests show that
 * values arrive in send order and that a receiver reports Timeout while any sender copy lives.
 * They also show that it reports Disconnected once every sender is gone and the queue is drained,
 * that a blocked receive wakes when the last sender leaves, and that send fails after the receiver
 * is dropped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tessiv_core/broker.hpp"

using namespace tessiv_core;
using namespace std::chrono_literals;

namespace {

// A handle that provides only the required operations.
class MinimalHandle : public BrokerHandle {
 public:
  // Each override returns a plain success value, so nothing here can mask the base class defaults
  // under test.
  Result<std::string> place_order(const std::string&, const std::string&, const std::string&, double,
                                  std::optional<double>, const std::string&, std::optional<std::string>,
                                  std::optional<std::string>) override {
    return std::string("ok");
  }
  Result<std::string> cancel_order(const std::string&, const std::string&) override { return std::string("ok"); }
  Result<std::string> close_position(const std::string&, const std::string&) override { return std::string("ok"); }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override { return std::vector<SymbolSuggest>{}; }
  Result<Instrument> get_instrument_info(const std::string&) override { return Instrument{}; }
  Result<void> switch_account(const std::string&) override { return {}; }
  std::string_view broker_name() const override { return "test"; }
};

}  // namespace

TEST(BrokerHandle, Defaults) {
  MinimalHandle h;
  EXPECT_TRUE(h.subscribe_quotes({"AAPL"}));
  EXPECT_TRUE(h.request_order_history(0, 1));
  auto pos = h.get_positions();
  ASSERT_TRUE(pos);
  EXPECT_TRUE(pos->empty());
  auto ord = h.get_orders();
  ASSERT_TRUE(ord);
  EXPECT_TRUE(ord->empty());
  // All three short-locate defaults must fail the same way: an Http-kind error with the fixed "not
  // supported" text.
  const Result<void> locates[] = {h.request_short_locate("GME", 100, "X"), h.accept_short_locate("L1"),
                                  h.decline_short_locate("L1")};
  for (const auto& r : locates) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Http);
    EXPECT_EQ(r.error().to_string(), "HTTP error: Short locate not supported");
  }
  // Only called, to show the default disconnect runs without an override.
  h.disconnect();
}

TEST(EventChannel, DeliversInOrderThenReportsClosed) {
  auto [tx, rx] = make_event_channel();
  // The sender is moved into the thread, so when the thread ends no sender is left and the channel
  // closes.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(BrokerEvent::AccountSwitched{std::to_string(i)}));
  });
  for (int i = 0; i < 100; ++i) {
    // The long timeout only guards against a hung producer; each value normally arrives well
    // before it.
    auto ev = rx.recv_timeout(30s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<BrokerEvent::AccountSwitched>(ev->value).account_id, std::to_string(i));
  }
  producer.join();
  // Every sender gone: closed at once, not after the timeout.
  const auto t0 = std::chrono::steady_clock::now();
  auto end = rx.recv_timeout(60s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), RecvError::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST(EventChannel, TimeoutWhileSendersLive) {
  auto [tx, rx] = make_event_channel();
  // The copy keeps the channel open after tx is dropped, which the try_recv below depends on.
  auto copy = tx;
  auto r = rx.recv_timeout(10ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecvError::Timeout);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);  // one copy still alive
  ASSERT_TRUE(copy.send(BrokerEvent::Idle{}));
  { auto gone = std::move(copy); }
  EXPECT_TRUE(rx.try_recv());  // queued value still delivered after the last sender left
  // The closed state only shows once the queue is empty.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(EventChannel, BlockedReceiverWakesWhenLastSenderLeaves) {
  auto [tx, rx] = make_event_channel();
  std::thread producer([tx = std::move(tx)]() mutable {
    // The delay lets the receiver block in recv_timeout before the last sender is destroyed.
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  auto r = rx.recv_timeout(60s);
  producer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecvError::Disconnected);
}

TEST(EventChannel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_event_channel();
  // Succeeds while the receiver exists; the event just stays queued.
  EXPECT_TRUE(tx.send(BrokerEvent::Idle{}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(BrokerEvent::Idle{}));
}
