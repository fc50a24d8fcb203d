/*
 * Tests the channel through its public ends: draining after the senders go, waiting for room,
 * refusal once the receiver is gone, values surviving cancelled waits, plain-thread receives with
 * timeouts, the unbounded mode and default-constructed ends. Single-threaded cases drive an
 * io_context by hand with run, poll or run_for; the others use a Runtime with two workers and
 * block_on.
 */
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace platform::runtime;
using namespace std::chrono_literals;

namespace {

// Rethrows a coroutine's exception out of ioc.run(), so the exception fails the test instead of
// being dropped.
void run(asio::io_context& ioc, asio::awaitable<void> a) {
  asio::co_spawn(ioc, std::move(a), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(Channel, ReceiverDrainsQueuedValuesAfterLastSenderIsGone) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>(8);
  std::vector<std::optional<int>> got;
  // The senders live in the coroutine frame, so both are gone once the first run() returns.
  // Capacity 8 holds all four values, so no send waits.
  run(ioc, [](Sender<int> tx) -> asio::awaitable<void> {
    auto tx2 = tx;  // two senders: the stream ends only when both are gone
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(co_await tx.send(i));
    EXPECT_TRUE(co_await tx2.send(4));
  }(std::move(tx)));
  ioc.run();
  // run() returned because no work was left; restart() is needed before the context can run again.
  ioc.restart();
  run(ioc, [](Receiver<int>& rx, auto& got) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) got.push_back(co_await rx.receive());
  }(rx, got));
  ioc.run();
  // Four values, then nullopt for the end of the stream.
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, 4, std::nullopt}));
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, SendWaitsForRoomAndKeepsOrder) {
  // A slow consumer on another worker: every value arrives once, in order.
  Runtime rt(2, 1);
  // Capacity 4 against 2000 values makes the producer wait for room many times while the consumer
  // runs on the other worker.
  auto [tx, rx] = make_channel<int>(4);
  constexpr int n = 2000;
  auto producer = rt.spawn([](Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(co_await tx.send(i));
  }(std::move(tx)));
  std::vector<int> got = rt.block_on([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.receive()) {
      // The queue never holds more than its capacity.
      EXPECT_LE(rx.size(), 4u);
      out.push_back(*v);
    }
    co_return out;
  }(std::move(rx)));
  ASSERT_EQ(got.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(rt.block_on(producer.join()), TaskEnd::Completed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>(1);
  std::vector<bool> results;
  run(ioc, [](Sender<int>& tx, std::vector<bool>& results) -> asio::awaitable<void> {
    results.push_back(co_await tx.send(1));  // fits
    results.push_back(co_await tx.send(2));  // waits for room; the receiver is then dropped
    results.push_back(co_await tx.send(3));  // fails at once
  }(tx, results));
  // poll() runs only until the second send waits for room, so only the first result is in.
  ioc.poll();
  EXPECT_EQ(results, (std::vector<bool>{true}));
  // Dropping the receiver wakes the waiting send with false.
  rx.reset();
  ioc.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
  int v = 4;
  EXPECT_EQ(tx.try_send(v), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, CancelledWaitLosesNoValue) {
  // The consumer races "a value is ready" against a short timer again and again while the
  // producer sends; a lost race must never take a value with it.
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  auto [tx, rx] = make_channel<int>(2);
  constexpr int n = 3000;
  rt.spawn([](Sender<int> tx) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < n; ++i) {
      // The pause every seventh value lets the consumer's 20 microsecond timer win some races.
      if (i % 7 == 0) {
        t.expires_after(50us);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_await tx.send(i);
    }
  }(std::move(tx)));
  auto [got, timeouts] = rt.block_on([](Receiver<int> rx) -> asio::awaitable<std::pair<std::vector<int>, int>> {
    std::vector<int> out;
    int timeouts = 0;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      t.expires_after(20us);
      // || cancels whichever operation loses; index 1 means the timer won and ready() was
      // cancelled.
      auto r = co_await (rx.ready() || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      // ready() is only a hint that a value may be there, so try_receive can find nothing; the
      // loop ends only when the queue is empty and the receiver reports it is finished.
      auto v = rx.try_receive();
      if (!v) {
        if (rx.is_finished()) break;
        continue;
      }
      out.push_back(*v);
    }
    co_return std::pair{out, timeouts};
  }(std::move(rx)));
  ASSERT_EQ(got.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], i);
  // The count depends on timing, so it is recorded rather than checked.
  RecordProperty("timeouts", timeouts);
}

TEST(Channel, PlainThreadReceivesWithTimeout) {
  auto [tx, rx] = make_channel<std::string>(16);
  // Times out empty while a sender still exists, and the stream is not finished.
  EXPECT_EQ(rx.receive_for(1ms), std::nullopt);
  EXPECT_FALSE(rx.is_finished());
  // The sender lives in the thread's lambda and is gone once the thread ends, so after join the
  // next receive reports the end.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::string a = "a", b = "b";
    EXPECT_EQ(tx.try_send(a), TrySend::Sent);
    EXPECT_EQ(tx.try_send(b), TrySend::Sent);
  });
  EXPECT_EQ(rx.receive_for(10s), "a");
  EXPECT_EQ(rx.receive_for(10s), "b");
  producer.join();
  EXPECT_EQ(rx.receive_for(10s), std::nullopt);
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, TrySendReportsFull) {
  auto [tx, rx] = make_channel<int>(1);
  int a = 1, b = 2;
  EXPECT_EQ(tx.try_send(a), TrySend::Sent);
  // Capacity 1 is taken by the first value.
  EXPECT_EQ(tx.try_send(b), TrySend::Full);
  EXPECT_EQ(b, 2);  // a value that was not sent stays with the caller
  EXPECT_EQ(rx.try_receive(), 1);
}

TEST(Channel, UnboundedNeverMakesASenderWait) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>(unbounded);
  constexpr int n = 10000;
  for (int i = 0; i < n / 2; ++i) {
    int v = i;
    ASSERT_EQ(tx.try_send(v), TrySend::Sent);
  }
  bool done = false;
  run(ioc, [](Sender<int> tx, bool& done) -> asio::awaitable<void> {
    for (int i = n / 2; i < n; ++i) EXPECT_TRUE(co_await tx.send(i));
    done = true;
  }(std::move(tx), done));
  ioc.poll();  // nothing takes a value meanwhile: every send completes at once
  EXPECT_TRUE(done);
  ASSERT_EQ(rx.size(), size_t(n));
  // receive_for(0s) takes queued values without waiting; all n arrive in send order.
  for (int i = 0; i < n; ++i) ASSERT_EQ(rx.receive_for(0s), i);
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, DefaultConstructedEndsBelongToNoChannel) {
  // A receiver that was never connected is finished and empty, in every way of asking; a sender
  // that was never connected has no receiver.
  Receiver<int> rx;
  EXPECT_TRUE(rx.is_finished());
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_EQ(rx.receive_for(1h), std::nullopt);  // at once, not after an hour
  Sender<int> tx;
  int v = 1;
  EXPECT_EQ(tx.try_send(v), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());

  asio::io_context ioc;
  std::vector<std::string> steps;
  run(ioc, [](Receiver<int>& rx, Sender<int>& tx, std::vector<std::string>& steps) -> asio::awaitable<void> {
    co_await rx.ready();
    steps.push_back("ready");
    auto v = co_await rx.receive();
    steps.push_back(v ? "value" : "end");
    steps.push_back(co_await tx.send(2) ? "sent" : "refused");
  }(rx, tx, steps));
  // run_for puts a limit on the run, so a wait that never ends cannot hang the test.
  ioc.run_for(10s);
  EXPECT_EQ(steps, (std::vector<std::string>{"ready", "end", "refused"}));
  rx.reset();  // still fine
}

}  // namespace
