#pragma once
// The multi-threaded runtime: worker threads that run coroutine tasks, a separate pool of
// threads for blocking calls (a blocking call never occupies a worker), and one serial lane.
// Start coroutines through spawn() or block_on(): each gets a strand of its own, which the
// helpers (cancellation, `||` races) rely on. A bare co_spawn onto executor() must likewise
// use asio::make_strand(executor()).
// Asio appears in this header only through the coroutine and executor types.

#include "platform/runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform::runtime {

class Runtime {
 public:
  // `workers` threads run tasks; `blocking_threads` threads run spawn_blocking jobs.
  explicit Runtime(std::size_t workers = 2, std::size_t blocking_threads = 8);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops both pools and joins their threads; unfinished tasks are destroyed.
  ~Runtime();

  boost::asio::any_io_executor executor() const;

  // The serial lane: one thread of its own that runs every task spawned onto this executor.
  // For chains of tasks that hand records to each other at a high rate (a feed's connection and
  // its consumer): a hand-over between two of them is a resumption on the same thread, where on
  // the workers each one is a post that wakes another thread. Nothing that blocks may run there,
  // and the lane is shared by everyone who uses it.
  boost::asio::any_io_executor serial_executor() const;
  TaskHandle spawn(boost::asio::awaitable<void> task) const { return runtime::spawn(executor(), std::move(task)); }

  // Runs `f` on the blocking pool and resumes the caller on its own executor with the result
  // (exceptions are carried over). This wait cannot be cancelled: an aborted caller ends only
  // after `f` has returned, so `f` may safely refer to the caller's locals.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) const {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      co_await run_on_pool([&] {
        try {
          f();
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> result;
      co_await run_on_pool([&] {
        try {
          result.emplace(f());
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
      co_return std::move(*result);
    }
  }

  // From a thread outside the runtime: runs `task` on the workers and waits for its result.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) const {
    if constexpr (std::is_void_v<T>) {
      block_on_erased(std::move(task));
    } else {
      std::optional<T> result;
      // `out` is a pointer: this frame outlives the task (block_on_erased waits for it).
      block_on_erased([](boost::asio::awaitable<T> t, std::optional<T>* out) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(t));
      }(std::move(task), &result));
      return std::move(*result);
    }
  }

 private:
  boost::asio::awaitable<void> run_on_pool(std::function<void()> job) const;
  void block_on_erased(boost::asio::awaitable<void> task) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::runtime
