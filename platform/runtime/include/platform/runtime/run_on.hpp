#pragma once
// Runs a coroutine on another executor (a strand that owns some state) and resumes the caller on
// its own, passing a cancellation of the caller on to the coroutine.
//
// Never await asio::co_spawn onto another executor where the wait may be cancelled (an `||`
// race, an aborted task): Boost 1.81 forwards the cancellation by dispatching, to the other
// executor, an emit of a signal that lives in the caller's cancellation slot, and when the
// operation ends before that dispatched emit runs, the emit touches freed memory. run_on owns
// the forwarded signal in a shared block that every dispatched emit keeps alive.
//
// Heavy header (co_spawn): include it in source files only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace platform::runtime {

namespace detail {
// The signal that carries a caller's cancellation onto the other executor; touched only there.
struct ForwardedCancellation {
  boost::asio::cancellation_signal signal;
};
}  // namespace detail

// Awaits `op` on `target`; runs it in place when the caller's own executor is `target`.
// A cancellation of the caller reaches `op` on `target`; the caller resumes only once `op` ended.
template <typename T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor target, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  const auto mine = co_await asio::this_coro::executor;
  if (mine == target) co_return co_await std::move(op);
  auto forwarded = std::make_shared<detail::ForwardedCancellation>();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected()) {
    // Cleared on this executor when the wait below completes; a dispatched emit that is still
    // on its way holds `forwarded` and finds an operation that has ended (a no-op).
    slot.assign([forwarded, target](asio::cancellation_type type) {
      asio::dispatch(target, [forwarded, type] { forwarded->signal.emit(type); });
    });
  }
  co_return co_await asio::co_spawn(target, std::move(op),
                                    asio::bind_cancellation_slot(forwarded->signal.slot(), asio::use_awaitable));
}

}  // namespace platform::runtime
