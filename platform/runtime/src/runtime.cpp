/*
 * Owns the threads behind the runtime: a multi-threaded io_context for tasks, a one-thread
 * io_context for serial work, and a thread pool for blocking jobs. Work guards keep both
 * io_contexts running while they are idle. run_on_pool moves a job to the pool and resumes the
 * caller on its own executor. block_on_erased lets a plain thread run a coroutine to its end.
 */
#include "platform/runtime/runtime.hpp"

#include "completion.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace platform::runtime {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(std::size_t workers, std::size_t blocking)
      : work(asio::make_work_guard(ioc)),
        serial_work(asio::make_work_guard(serial)),
        pool(blocking == 0 ? 1 : blocking) {
    // Zero workers, like zero blocking threads above, is raised to one, so each executor has a
    // thread; the extra reserved slot is for the serial thread.
    if (workers == 0) workers = 1;
    threads.reserve(workers + 1);
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { ioc.run(); });
    threads.emplace_back([this] { serial.run(); });
  }
  ~Impl() {
    // Dropping the guards and stopping both contexts makes every run() return, so the joins below
    // end; the pool is stopped only after the io threads are gone.
    work.reset();
    serial_work.reset();
    ioc.stop();
    serial.stop();
    for (auto& t : threads) t.join();
    pool.stop();
    pool.join();
  }
  asio::io_context ioc;
  // One thread: a post from that thread goes to its private queue (no lock, no wake-up).
  asio::io_context serial{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::executor_work_guard<asio::io_context::executor_type> serial_work;
  asio::thread_pool pool;
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(workers, blocking_threads)) {}

Runtime::~Runtime() = default;

asio::any_io_executor Runtime::executor() const { return impl_->ioc.get_executor(); }

asio::any_io_executor Runtime::serial_executor() const { return impl_->serial.get_executor(); }

asio::awaitable<void> Runtime::run_on_pool(std::function<void()> job) const {
  auto ex = co_await asio::this_coro::executor;
  auto init = [this, &job, &ex](detail::Handler handler) {
    // No cancellation slot is connected: the job may refer to the caller's frame.
    auto pending = std::make_shared<detail::PendingHandler>(std::move(handler), ex);
    // job is taken by reference. The caller stays suspended until complete() posts back, and with
    // no slot connected nothing resumes it earlier, so its frame outlives the job.
    asio::post(impl_->pool, [pending, &job] {
      job();
      pending->complete({});
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(std::move(init),
                                                                                                 asio::use_awaitable);
}

void Runtime::block_on_erased(asio::awaitable<void> task) const {
  // A fresh strand of the shared io_context; get() blocks this thread until the task ends and
  // rethrows its exception.
  auto done = asio::co_spawn(asio::make_strand(impl_->ioc), std::move(task), asio::use_future);
  done.get();
}

}  // namespace platform::runtime
