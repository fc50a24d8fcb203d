/*
 * Spawns each task on its own strand, with finish as the completion handler; the handler's copy of
 * State keeps that state alive until the task ends. State's mutex guards the end, the abort flag,
 * the error text and the joiners, while the cancellation signal is touched only on the strand.
 * abort() sets the flag and emits the signal on the strand; finish() records how the task ended
 * and wakes every join().
 */
#include "platform/runtime/task.hpp"

#include "platform/runtime/wait_list.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <mutex>

namespace platform::runtime {

namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // touched only on the strand
  std::mutex m;
  TaskEnd end = TaskEnd::Running;
  bool abort_requested = false;
  std::string error;
  WaitList joiners;
};

namespace {

asio::awaitable<void> run_task(std::shared_ptr<TaskHandle::State> st, asio::awaitable<void> task) {
  {
    std::lock_guard g(st->m);
    // An abort requested before the strand first runs this skips the body; finish then gets no
    // exception and records Aborted.
    if (st->abort_requested) co_return;
  }
  co_await std::move(task);
}

void finish(TaskHandle::State& st, std::exception_ptr e) {
  std::lock_guard g(st.m);
  if (!e) {
    st.end = st.abort_requested ? TaskEnd::Aborted : TaskEnd::Completed;
  } else {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
      // A cancelled co_await ends with operation_aborted, so this counts as an abort, not a
      // failure.
      if (ex.code() == asio::error::operation_aborted) {
        st.end = TaskEnd::Aborted;
      } else {
        st.end = TaskEnd::Failed;
        st.error = ex.what();
      }
    } catch (const std::exception& ex) {
      st.end = TaskEnd::Failed;
      st.error = ex.what();
    } catch (...) {
      st.end = TaskEnd::Failed;
      st.error = "unknown exception";
    }
  }
  st.joiners.notify_all();
}

}  // namespace

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto st = std::make_shared<TaskHandle::State>(asio::make_strand(ex));
  // co_spawn cancels the coroutine through the slot bound to its completion handler, which is the
  // slot of this signal.
  asio::co_spawn(
      st->strand, run_task(st, std::move(task)),
      asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) { finish(*st, std::move(e)); }));
  return TaskHandle(std::move(st));
}

void TaskHandle::abort() {
  if (!state_) return;
  {
    std::lock_guard g(state_->m);
    // A second abort, or one after the end, does nothing.
    if (state_->end != TaskEnd::Running || state_->abort_requested) return;
    state_->abort_requested = true;
  }
  asio::dispatch(state_->strand, [st = state_] {
    bool running;
    {
      std::lock_guard g(st->m);
      running = st->end == TaskEnd::Running;
    }
    // Checked again on the strand, because the task may have ended between setting the flag and
    // this point.
    if (running) st->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<TaskEnd> TaskHandle::join() const {
  // The copy keeps State alive through the wait, as WaitList::wait requires of its owner, even if
  // this handle goes away.
  auto st = state_;
  if (!st) co_return TaskEnd::Completed;
  co_await st->joiners.wait(st->m, [&st] { return st->end != TaskEnd::Running; });
  std::lock_guard g(st->m);
  co_return st->end;
}

asio::awaitable<TaskEnd> TaskHandle::abort_and_join() {
  abort();
  co_return co_await join();
}

bool TaskHandle::is_finished() const { return state() != TaskEnd::Running; }

TaskEnd TaskHandle::state() const {
  if (!state_) return TaskEnd::Completed;
  std::lock_guard g(state_->m);
  return state_->end;
}

std::string TaskHandle::error() const {
  if (!state_) return {};
  std::lock_guard g(state_->m);
  return state_->error;
}

}  // namespace platform::runtime
