// What every trading command shares: the session look-up and the run of a blocking broker call.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <tessiv_core/broker.hpp>

#include "tessiv2/combined_state.hpp"
#include "tessiv2/command_context.hpp"
#include "tessiv2/shell_binding.hpp"
#include "trading/service.hpp"

namespace tessiv2::trading_cmds {

inline constexpr std::string_view kNotConnected = "Not connected";

inline CommandResult not_connected() { return command_error(std::string(kNotConnected)); }

// The stored broker handle (a shared reference; the lock is released at once), or null.
// Awaited at once by the commands, which hold the state.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
inline boost::asio::awaitable<std::shared_ptr<tessiv_core::BrokerHandle>> current_handle(CombinedState& s) {
  auto held = co_await s.broker_handle.lock();
  co_return *held;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

using trading::current_session;
using trading::SessionRef;

// A broker call of one session that goes out only while that session lasts: the blocking pool
// may run it long after the command took the handle (behind stalled calls), and a call that
// starts once the session has ended answers `Error::not_sent(what)` without reaching the adapter.
template <class F>
auto unless_ended(std::shared_ptr<std::atomic<bool>> stop, std::string_view what, F call) {
  return [stop = std::move(stop), what = std::string(what), call = std::move(call)]() mutable {
    using R = std::invoke_result_t<F&>;
    if (stop && stop->load()) return R(tl::unexpected(tessiv_core::Error::not_sent(what)));
    return call();
  };
}

// Runs `call` on the blocking pool and hands back its result; a blocking task that failed
// gives "Task join error: {}".
template <class F>
boost::asio::awaitable<tl::expected<std::invoke_result_t<F&>, std::string>> run_blocking(F call) {
  using R = std::invoke_result_t<F&>;
  std::string failure;
  try {
    auto job = runtime().spawn_blocking(std::move(call));
    R result = co_await std::move(job);
    co_return tl::expected<R, std::string>(tl::in_place, std::move(result));
  } catch (const std::exception& e) {
    failure = fmt::format("Task join error: {}", e.what());
  } catch (...) {
    failure = "Task join error: the blocking task failed";
  }
  co_return tl::unexpected(std::move(failure));
}

// The common ending of the order commands: the reply text, or the error's own display text.
inline CommandResult answer_reply(tl::expected<tessiv_core::Result<std::string>, std::string> outcome) {
  if (!outcome) return command_error(std::move(outcome.error()));
  if (!*outcome) return command_error(outcome->error().to_string());
  return Json(std::move(**outcome));
}

// Null on success, else `prefix` and the error's display text.
inline CommandResult answer_void(tl::expected<tessiv_core::Result<void>, std::string> outcome,
                                 std::string_view prefix = {}) {
  if (!outcome) return command_error(std::move(outcome.error()));
  if (!*outcome) return command_error(fmt::format("{}{}", prefix, outcome->error().to_string()));
  return Json(nullptr);
}

}  // namespace tessiv2::trading_cmds
