// The order log's last words at the end of the process.
#include "tessiv2/shell_binding.hpp"
#include "trading/service.hpp"

namespace tessiv2::trading {

namespace {

// Awaited at once by the shutdown step, which holds the state.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::optional<order_logger::OrderLogger>> take_logger(CombinedState& s) {
  auto held = co_await s.order_logger.lock();
  std::optional<order_logger::OrderLogger> out = std::move(*held);
  held->reset();
  co_return out;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

bool flush_order_log(CombinedState& state, std::chrono::milliseconds timeout) {
  auto logger = runtime().block_on(take_logger(state));
  if (!logger) return true;
  (void)logger->shutdown();
  return logger->wait_finished(timeout);
}

}  // namespace tessiv2::trading
