// The short-locate commands: the dialogue passes through; the broker's answers arrive as events.
#include <platform/text/unicode_case.hpp>

#include "tessiv2/trading_cmds.hpp"
#include "trading_cmds/common.hpp"

namespace tessiv2::trading_cmds {

// The list is copied out inside the braces, so the app-state lock is released before the answer is
// built. With no app state the answer is an empty list.
Task get_short_locate_destinations(CommandContext ctx) {
  std::vector<std::string> destinations;
  {
    auto st = co_await ctx.state->app_state.lock();
    if (*st) destinations = (*st)->short_locate_destinations();
  }
  co_return Json(destinations);
}

Task request_short_locate(CommandContext ctx, std::string symbol, std::int64_t quantity, std::string destination) {
  const SessionRef session = co_await current_session(*ctx.state);
  if (!session.handle) co_return not_connected();
  // Only the symbol is upper-cased; quantity and destination go to the broker as given. The lambda
  // holds its own copy of the handle, so the blocking call does not depend on the coroutine's
  // locals.
  auto call = [handle = session.handle, sym = platform::text::to_upper_unicode(symbol), quantity, destination] {
    return handle->request_short_locate(sym, quantity, destination);
  };
  // The broker call runs through run_blocking, wrapped by unless_ended with the session's stop and
  // a label, and answer_void turns its outcome into the command's answer.
  auto task = run_blocking(unless_ended(session.stop, "Short-locate request", std::move(call)));
  auto outcome = co_await std::move(task);
  co_return answer_void(std::move(outcome));
}

Task accept_short_locate(CommandContext ctx, std::string locate_id) {
  // Accept and decline follow the same path as request: without a session handle they answer
  // not_connected before anything is sent, and the locate id is passed on unchanged.
  const SessionRef session = co_await current_session(*ctx.state);
  if (!session.handle) co_return not_connected();
  auto call = [handle = session.handle, locate_id] { return handle->accept_short_locate(locate_id); };
  auto task = run_blocking(unless_ended(session.stop, "Short-locate acceptance", std::move(call)));
  auto outcome = co_await std::move(task);
  co_return answer_void(std::move(outcome));
}

Task decline_short_locate(CommandContext ctx, std::string locate_id) {
  const SessionRef session = co_await current_session(*ctx.state);
  if (!session.handle) co_return not_connected();
  auto call = [handle = session.handle, locate_id] { return handle->decline_short_locate(locate_id); };
  auto task = run_blocking(unless_ended(session.stop, "Short-locate decline", std::move(call)));
  auto outcome = co_await std::move(task);
  co_return answer_void(std::move(outcome));
}

}  // namespace tessiv2::trading_cmds
