#pragma once
// Spawned coroutine tasks with a handle that can abort them and await their end.
// Each task runs on its own strand of the given executor, so abort requests from any thread
// are delivered safely. Dropping a handle detaches the task (it keeps running).
// Asio appears in this header only through the coroutine and executor types.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace platform::runtime {

enum class TaskEnd {
  Running,    // not finished yet
  Completed,  // the coroutine returned
  Aborted,    // ended by abort() (or another cancellation)
  Failed,     // ended by an exception; see TaskHandle::error()
};

class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests cancellation: the task ends at its next co_await (a task that has not started
  // yet never runs its body). Thread-safe; does nothing once the task has finished.
  void abort();

  // Waits for the end of the task and tells how it ended. Cancelling this wait leaves the
  // task alone.
  boost::asio::awaitable<TaskEnd> join() const;

  // abort() then join().
  boost::asio::awaitable<TaskEnd> abort_and_join();

  bool is_finished() const;
  TaskEnd state() const;
  std::string error() const;  // what() of the exception that ended a Failed task

  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend TaskHandle spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on a new strand of `ex`.
TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

}  // namespace platform::runtime
