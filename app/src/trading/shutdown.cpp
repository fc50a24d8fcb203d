// The order log's last words at the end of the process.
#include <algorithm>
#include <vector>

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

boost::asio::awaitable<std::vector<order_logger::OrderLogger::EndWatch>> log_ends(CombinedState& s) {
  auto held = co_await s.order_log_ends.lock();
  co_return *held;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

bool flush_order_log(CombinedState& state, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& rt = runtime();
  // Every log this state started: the stored one, and those a disconnect took out or a new
  // connect replaced, which go on writing their queues.
  auto ends = rt.block_on(log_ends(state));
  if (auto logger = rt.block_on(take_logger(state))) {
    (void)logger->shutdown();
    ends.push_back(logger->end_watch());
    // Dropped here: its thread now only writes what was queued before the shutdown.
  }
  bool all = true;
  for (const auto& end : ends) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!end.wait(std::max(left, std::chrono::milliseconds(0)))) all = false;
  }
  return all;
}

}  // namespace tessiv2::trading
