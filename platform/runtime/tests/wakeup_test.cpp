// Wakeup: one coroutine waiting on channels, a watched value and a deadline at once; and the
// runtime's serial lane it is meant for.
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/wakeup.hpp"
#include "platform/runtime/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace platform::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Drained {
  std::vector<int> a, b;
  bool safety_deadline_reached = false;
};

asio::awaitable<void> produce(Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    if (i % 97 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_TRUE(co_await tx.send(i));
  }
}

asio::awaitable<void> drain(Receiver<int> a, Receiver<int> b, WatchReceiver<bool> stop, Drained& out) {
  Wakeup wake(co_await asio::this_coro::executor);
  a.wake_on_ready(wake.listener());
  b.wake_on_ready(wake.listener());
  stop.wake_on_change(wake.listener());
  const auto safety = Clock::now() + 60s;
  for (;;) {
    if (stop.get() && a.is_finished() && b.is_finished()) co_return;
    if (auto v = a.try_receive()) {
      out.a.push_back(*v);
      continue;
    }
    if (auto v = b.try_receive()) {
      out.b.push_back(*v);
      continue;
    }
    if (Clock::now() >= safety) {
      out.safety_deadline_reached = true;
      co_return;
    }
    co_await wake.wait_until(safety);
  }
}

// Producers on the workers, the consumer on the serial lane: every value of both channels
// arrives, in order, and the end is seen. A lost wake-up would leave the consumer asleep until
// the safety deadline.
TEST(Wakeup, OneLoopDrainsTwoChannelsAndASignalWithoutLosingAWakeUp) {
  Runtime rt(4, 1);
  constexpr int n = 20000;
  auto [atx, arx] = make_channel<int>(8);
  auto [btx, brx] = make_channel<int>(3);
  auto [stop_tx, stop_rx] = make_watch(false);
  Drained got;
  auto consumer = spawn(rt.serial_executor(), drain(std::move(arx), std::move(brx), stop_rx, got));
  auto pa = rt.spawn(produce(std::move(atx), n));
  auto pb = rt.spawn(produce(std::move(btx), n / 2));
  rt.block_on(pa.join());
  rt.block_on(pb.join());
  stop_tx.send(true);
  EXPECT_EQ(rt.block_on(consumer.join()), TaskEnd::Completed);
  EXPECT_FALSE(got.safety_deadline_reached);
  ASSERT_EQ(got.a.size(), std::size_t(n));
  ASSERT_EQ(got.b.size(), std::size_t(n / 2));
  for (int i = 0; i < n; ++i) ASSERT_EQ(got.a[i], i);
  for (int i = 0; i < n / 2; ++i) ASSERT_EQ(got.b[i], i);
}

// On one thread, step by step: notifies made while nobody waits are kept (many cost one
// resumption), a source that is ready when registered wakes at once, and a deadline wakes alone.
TEST(Wakeup, KeepsNotifiesForTheNextWaitAndWakesAtTheDeadline) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>(4);
  auto [sig_tx, sig_rx] = make_watch(0);
  int v = 1;
  ASSERT_EQ(tx.try_send(v), TrySend::Sent);  // ready before anyone listens
  int resumed = 0;
  bool done = false;
  Clock::duration deadline_wait{};
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        Wakeup wake(co_await asio::this_coro::executor);
        rx.wake_on_ready(wake.listener());
        co_await wake.wait();  // the queued value woke it on registration
        ++resumed;
        EXPECT_EQ(rx.try_receive(), 1);
        sig_rx.wake_on_change(wake.listener());
        co_await wake.wait();  // the test sends three times below: the first resumes this wait,
        ++resumed;             // the later two are kept for the next one, which returns at once
        co_await wake.wait();
        ++resumed;
        const auto from = Clock::now();
        co_await wake.wait_until(from + 30ms);  // nothing else comes: the deadline wakes it
        deadline_wait = Clock::now() - from;
        ++resumed;
        co_await wake.wait_until(from);  // a deadline already past: at once
        ++resumed;
        done = true;
      },
      asio::detached);
  ioc.poll();
  EXPECT_EQ(resumed, 1);
  sig_tx.send(1);
  sig_tx.send(2);
  sig_tx.send(3);
  ioc.poll();
  EXPECT_EQ(resumed, 3);
  ioc.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(resumed, 5);
  EXPECT_GE(deadline_wait, 30ms);
}

// An aborted waiter ends (its wait throws operation_aborted), and a source that outlives the
// Wakeup goes on without it.
TEST(Wakeup, AnAbortedWaitEndsTheTaskAndSourcesOutliveIt) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_channel<int>(4);
  auto [sig_tx, sig_rx] = make_watch(false);
  auto waiter = rt.spawn([](Receiver<int>& rx, WatchReceiver<bool> sig) -> asio::awaitable<void> {
    Wakeup wake(co_await asio::this_coro::executor);
    rx.wake_on_ready(wake.listener());
    sig.wake_on_change(wake.listener());
    for (;;) co_await wake.wait_until(Clock::now() + 1h);
  }(rx, sig_rx));
  EXPECT_EQ(rt.block_on(waiter.abort_and_join()), TaskEnd::Aborted);
  int v = 7;
  EXPECT_EQ(tx.try_send(v), TrySend::Sent);
  sig_tx.send(true);
  EXPECT_EQ(rx.try_receive(), 7);
}

// Tasks on the serial lane share its one thread; a chain of hand-overs between two of them
// never leaves it.
TEST(Runtime, TheSerialLaneRunsItsTasksOnOneThread) {
  Runtime rt(4, 1);
  auto [tx, rx] = make_channel<int>(2);
  std::set<std::thread::id> producer_threads, consumer_threads;
  auto producer = spawn(rt.serial_executor(), [](Sender<int> tx, auto& seen) -> asio::awaitable<void> {
    for (int i = 0; i < 500; ++i) {
      seen.insert(std::this_thread::get_id());
      co_await tx.send(i);
    }
  }(std::move(tx), producer_threads));
  auto consumer = spawn(rt.serial_executor(), [](Receiver<int> rx, auto& seen) -> asio::awaitable<void> {
    while (co_await rx.receive()) seen.insert(std::this_thread::get_id());
  }(std::move(rx), consumer_threads));
  EXPECT_EQ(rt.block_on(producer.join()), TaskEnd::Completed);
  EXPECT_EQ(rt.block_on(consumer.join()), TaskEnd::Completed);
  ASSERT_EQ(producer_threads.size(), 1u);
  EXPECT_EQ(consumer_threads, producer_threads);
}

}  // namespace
