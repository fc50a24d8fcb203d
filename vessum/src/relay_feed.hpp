#pragma once
// What both relay clients do alike: the shutdown checks, their log lines, the JSON text of a
// string, and the path of every envelope (decode, sequence check, level-1 filter, dispatch onto
// the feed channels). Each client keeps its own log target and texts.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/common.h>

#include "platform/runtime/watch.hpp"
#include "vessum/feed_channels.hpp"
#include "vessum/l2_types.hpp"
#include "vessum/log.hpp"

namespace vessum::relay {

// A shutdown signal whose sender is gone counts as set.
bool shutdown_set(const platform::runtime::WatchReceiver<bool>& shutdown);
// The signal changed since it was last seen, or its sender is gone.
bool shutdown_moved(const platform::runtime::WatchReceiver<bool>& shutdown);

// Log lines of one client, all under its target.
class Log {
 public:
  explicit constexpr Log(std::string_view target) : target_(target) {}
  template <typename... Args>
  void operator()(spdlog::level::level_enum level, fmt::format_string<Args...> f, Args&&... args) const {
    vessum::log::write(level, target_, fmt::format(f, std::forward<Args>(args)...));
  }
  std::string_view target() const { return target_; }

 private:
  std::string_view target_;
};

// Warns "<what>: N messages missed (last=.., got=..)" on a gap and moves last_seq to seq.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, const Log& log, std::string_view what);

// Sends the message's records on the matching channels, each send waiting for room. Returns
// true (stop: end the connection) when a depth, trade or RT-volume record could not be
// delivered because its receiver is gone; false otherwise.
boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message message, FeedSenders& senders);

// Sends each snapshot row as an insert, bids then asks, each in list order; the first failed
// send ends the replay.
boost::asio::awaitable<void> replay_snapshot_entries(std::vector<l2_types::SnapshotEntry> bids,
                                                     std::vector<l2_types::SnapshotEntry> asks,
                                                     Sender<book::DepthUpdate>& depth);

// Puts a connection mark (book::kLinkUp, or book::kLinkDown with its reason) on the depth
// channel, waiting for room; a level-1 feed puts them there too (its consumer reads the marks
// alone). A consumer that is gone is met by the next row's dispatch, so a failed send is not a
// stop here.
boost::asio::awaitable<void> mark_link(FeedSenders& senders, std::uint8_t operation, std::string reason);

// The envelope path of one connection.
class Router {
 public:
  // `gap_what` starts the gap warning; a level-1 router drops depth and snapshot messages.
  Router(Log log, std::string_view gap_what, bool l1_only, FeedSenders& senders)
      : log_(log), gap_what_(gap_what), l1_only_(l1_only), senders_(senders) {}

  // Decodes and routes one envelope; true when the feed must stop (a needed receiver is gone).
  // An envelope that does not decode is logged at debug level as "<decode_failure>: <reason>"
  // and skipped.
  boost::asio::awaitable<bool> route(std::span<const std::uint8_t> payload, std::string_view decode_failure);

 private:
  Log log_;
  std::string_view gap_what_;
  bool l1_only_;
  FeedSenders& senders_;
  std::uint64_t last_seq_ = 0;
};

}  // namespace vessum::relay
