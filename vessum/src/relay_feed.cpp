#include "relay_feed.hpp"

#include <variant>

#include "vessum/link_mark.hpp"

namespace vessum::relay {

bool shutdown_set(const platform::runtime::WatchReceiver<bool>& shutdown) {
  return !shutdown.sender_alive() || shutdown.get();
}

bool shutdown_moved(const platform::runtime::WatchReceiver<bool>& shutdown) {
  return shutdown.has_changed() || !shutdown.sender_alive();
}

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, const Log& log, std::string_view what) {
  if (last_seq != 0 && seq > last_seq + 1) {
    log(spdlog::level::warn, "{}: {} messages missed (last={}, got={})", what, seq - last_seq - 1, last_seq, seq);
  }
  last_seq = seq;
}

// Awaited at once by the feed tasks, which own the senders.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<void> mark_link(FeedSenders& senders, std::uint8_t operation, std::string reason) {
  auto mark = book::link_mark(operation, std::move(reason));
  (void)co_await senders.depth.send(std::move(mark));
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {
// Depth and snapshot messages: what a level-1 feed has no consumer for.
bool carries_depth(const l2_types::L2Message& m) {
  return std::holds_alternative<l2_types::L2Message::Depth>(m.kind) ||
         std::holds_alternative<l2_types::L2Message::Snapshot>(m.kind);
}
}  // namespace

boost::asio::awaitable<bool> Router::route(std::span<const std::uint8_t> payload, std::string_view decode_failure) {
  auto env = l2_types::decode_envelope(payload);
  if (!env) {
    log_(spdlog::level::debug, "{}: {}", decode_failure, env.error().message);
    co_return false;
  }
  track_sequence(env->seq, last_seq_, log_, gap_what_);
  // A level-1 feed has no depth consumer: stray depth records are dropped, never a stop.
  if (l1_only_ && carries_depth(env->message)) co_return false;
  co_return co_await dispatch_l2_message(std::move(env->message), senders_);
}

}  // namespace vessum::relay
