/*
 * Exercises the runtime's synchronisation pieces: watch receivers that wake on each change and
 * notice when the sender is dropped, task handles that report how a task ended (completed, failed
 * with its text, or aborted), an async mutex that hands the lock over in arrival order and keeps
 * it across suspensions, and blocking jobs run on another thread. Tests that need an exact
 * interleaving step one io_context with poll(); the others use a Runtime and block_on.
 */
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace platform::runtime;
using namespace std::chrono_literals;

namespace {

// A one-hour timer wait, so a task running it ends only when it is aborted.
asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Watch, ReceiversWakeOnChangeAndSeeTheSenderGo) {
  asio::io_context ioc;
  auto [tx, rx] = make_watch(false);
  auto rx2 = tx.subscribe();
  std::vector<std::pair<bool, bool>> seen;  // (changed() result, value)
  auto waiter = [&seen](WatchReceiver<bool> rx) -> asio::awaitable<void> {
    for (;;) {
      bool changed = co_await rx.changed();
      seen.emplace_back(changed, rx.get());
      if (!changed) break;
    }
  };
  auto t1 = spawn(ioc.get_executor(), waiter(rx));
  auto t2 = spawn(ioc.get_executor(), waiter(rx2));
  // Runs both waiters until they suspend in changed(); nothing has been sent yet.
  ioc.poll();
  EXPECT_TRUE(seen.empty());
  tx.send(true);
  ioc.poll();
  tx.reset();  // the sender is gone: both waiters end
  // run() rather than poll(): both loops must reach their false change and return before the
  // checks below.
  ioc.run();
  // Each receiver first wakes for the send of true and reads true; after the reset changed()
  // answers false while get() still reads the last value, true.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}, {false, true}, {false, true}}));
  EXPECT_TRUE(t1.is_finished() && t2.is_finished());
}

TEST(Task, AbortAndJoinTellHowATaskEnded) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
    bool abort;
    TaskEnd expected;
    std::string error;
  };
  // One row per way a task can end; the error text is empty unless the body threw.
  const std::vector<Case> cases = {
      {"returns", []() -> asio::awaitable<void> { co_return; }, false, TaskEnd::Completed, ""},
      {"throws",
       []() -> asio::awaitable<void> {
         throw std::runtime_error("boom");
         co_return;
       },
       false, TaskEnd::Failed, "boom"},
      {"aborted while waiting", [] { return forever(); }, true, TaskEnd::Aborted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(2, 1);
    // Each case gets a fresh Runtime, so an aborted task cannot leak into the next case.
    auto h = rt.spawn(c.body());
    if (c.abort) {
      std::this_thread::sleep_for(5ms);  // let it start waiting (either way it must end)
      EXPECT_EQ(rt.block_on(h.abort_and_join()), c.expected);
    } else {
      EXPECT_EQ(rt.block_on(h.join()), c.expected);
    }
    EXPECT_EQ(h.error(), c.error);
    EXPECT_TRUE(h.is_finished());
  }
}

TEST(Task, AbortBeforeStartSkipsTheBody) {
  asio::io_context ioc;
  bool ran = false;
  auto h = spawn(ioc.get_executor(), [](bool& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  // The abort comes before ioc.run() gives the coroutine its first step, so the body never sets
  // ran.
  h.abort();
  ioc.run();
  EXPECT_FALSE(ran);
  EXPECT_EQ(h.state(), TaskEnd::Aborted);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAcrossSuspension) {
  asio::io_context ioc;
  AsyncMutex m;
  std::vector<int> order;
  // The test holds the lock itself, so all five spawned tasks must queue in lock().
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(
        spawn(ioc.get_executor(), [](AsyncMutex& m, std::vector<int>& order, int i) -> asio::awaitable<void> {
          auto g = co_await m.lock();
          order.push_back(i);
          // Held across a suspension: nobody else may enter meanwhile.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          order.push_back(i);
        }(m, order, i)));
    ioc.poll();  // queue this waiter before the next one arrives
  }
  tasks[2].abort();  // a cancelled waiter leaves the queue without blocking the others
  ioc.poll();
  // Nobody has entered yet: the test still holds the lock.
  EXPECT_TRUE(order.empty());
  holder.reset();
  ioc.run();
  // Each index appears twice in a row, so no other task entered during the post; index 2 is absent
  // because it was aborted while queued.
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 3, 3, 4, 4}));
  EXPECT_EQ(tasks[2].state(), TaskEnd::Aborted);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardsAValueUnderContention) {
  Runtime rt(4, 1);
  Mutex<long> counter(0);
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < 8; ++t)
    tasks.push_back(rt.spawn([](Mutex<long>& c) -> asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto g = co_await c.lock();
        // Reading, yielding and then writing back would lose increments if two tasks interleaved,
        // so the total of 8 × 500 = 4000 holds only if the guard keeps others out across the post.
        long v = *g;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *g = v + 1;
      }
    }(counter)));
  for (auto& t : tasks) EXPECT_EQ(rt.block_on(t.join()), TaskEnd::Completed);
  EXPECT_EQ(*rt.block_on(counter.lock()), 8 * 500);
}

TEST(Runtime, BlockingJobsRunOffTheWorkersAndCarryResults) {
  Runtime rt(1, 2);
  // The thread that runs a block_on coroutine; the blocking job's thread must differ from it.
  auto worker = rt.block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  auto r = rt.block_on([](const Runtime& rt) -> asio::awaitable<std::pair<std::thread::id, int>> {
    co_return co_await rt.spawn_blocking([] { return std::pair{std::this_thread::get_id(), 42}; });
  }(rt));
  EXPECT_NE(r.first, worker);
  EXPECT_EQ(r.second, 42);
  // An exception thrown inside the blocking job reaches the awaiting coroutine, and block_on
  // throws it again.
  EXPECT_THROW(rt.block_on([](const Runtime& rt) -> asio::awaitable<void> {
    co_await rt.spawn_blocking([] { throw std::runtime_error("broker down"); });
  }(rt)),
               std::runtime_error);
}

}  // namespace
