// The market-data service's background tasks, which turn one feed's channels into window events
// and stored figures, with the event payloads they write and the order-flow statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <platform/runtime/watch.hpp>
#include <vessum/book.hpp>
#include <vessum/feed_channels.hpp>
#include <vessum/metrics.hpp>

#include "tessiv2/app_handle.hpp"

namespace tessiv2 {
struct CombinedState;
}

namespace tessiv2::l2_tasks {

using Shutdown = platform::runtime::WatchReceiver<bool>;

// ---- payloads: each written as one JSON object with its keys in the order declared ----
// Numbers: integers in plain decimal; floats in the shortest form that reads back to the same
// value; a float that is infinite or not a number, and an absent value, as null.

// "l2-connection-status". An absent level leaves its key out; absent texts are null.
struct L2ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::optional<std::string> protocol;
  std::optional<std::string> level;  // "l2" or "l1"
};
std::string to_json(const L2ConnectionStatusPayload& p);

// "luld-connection-status".
struct LuldConnectionStatusPayload {
  bool connected = false;
};
std::string to_json(const LuldConnectionStatusPayload& p);

// The order-flow statistics of one depth emission.
struct DepthStats {
  double pressure = 1.0;
  std::optional<double> pressure_z;  // absent while fewer than 5 pressures are kept
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
};

// "depth-update".
struct DepthUpdatePayload {
  std::vector<vessum::book::AggregatedLevel> bids;  // best (highest) first
  std::vector<vessum::book::AggregatedLevel> asks;  // best (lowest) first
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  DepthStats stats;
  double total_volume = 0.0;
  double vwap = 0.0;
  std::string symbol;  // the book's symbol, so that the page can tell an earlier feed's update
};
std::string to_json(const DepthUpdatePayload& p);

// "trade-update".
struct TradeUpdatePayload {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};
std::string to_json(const TradeUpdatePayload& p);

// "luld-update"; the band record carries no indicator, so it is always null.
struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
};
std::string to_json(const LuldUpdatePayload& p);

// "company-info": {"long_name","industry","category"}.
std::string to_json(const vessum::CompanyInfo& p);

// "depth-status": the text as one JSON string.
std::string status_json(const std::string& text);

// Advances the statistics windows by one emission of the kept levels (already cut to the
// requested depth) and the best bid of the whole book; answers the figures to send.
DepthStats update_metrics(vessum::metrics::MetricsTracker& tracker,
                          const std::vector<vessum::book::AggregatedLevel>& bids,
                          const std::vector<vessum::book::AggregatedLevel>& asks, std::optional<double> best_bid);

// ---- task bodies (each spawned as its own task by the feed connect) ----

// Applies every depth row to the shared book at once and, on a 100 ms grid, sends one
// "depth-update" when a row arrived or the level count changed since the last one. Ends on the
// shutdown signal (silently) or when the depth channel closes (the feed is then reported
// disconnected). A lost connection of the feed, or a first attempt that never connected, empties
// the book and is reported disconnected at once, its reason as a "depth-status" (no "depth-update"
// while it lasts); the next connection starts from an empty book and is reported connected again.
boost::asio::awaitable<void> depth_background(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state,
                                              vessum::Receiver<vessum::book::DepthUpdate> depth, Shutdown shutdown);

// A level-1 feed's counterpart of the depth task's connection reports: reads the connection
// marks of the feed's depth channel (which carries no rows for level 1) and tells the page of a
// loss or a failed first attempt, and why, at once, and of the next connection. Ends on the
// shutdown signal or when the channel closes, silently.
boost::asio::awaitable<void> link_background(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state,
                                             vessum::Receiver<vessum::book::DepthUpdate> marks, Shutdown shutdown);

boost::asio::awaitable<void> trades_background(std::shared_ptr<AppHandle> app,
                                               vessum::Receiver<vessum::l2_types::TradeUpdate> trades,
                                               Shutdown shutdown);
boost::asio::awaitable<void> rtvolume_background(std::shared_ptr<CombinedState> state,
                                                 vessum::Receiver<vessum::l2_types::RtVolumeUpdate> rt_volume,
                                                 Shutdown shutdown);
boost::asio::awaitable<void> info_background(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state,
                                             vessum::Receiver<vessum::CompanyInfoRecord> info, Shutdown shutdown);
boost::asio::awaitable<void> status_background(std::shared_ptr<AppHandle> app,
                                               vessum::Receiver<vessum::StatusRecord> status, Shutdown shutdown);
boost::asio::awaitable<void> luld_background(std::shared_ptr<AppHandle> app, std::string symbol,
                                             std::shared_ptr<CombinedState> state,
                                             vessum::Receiver<vessum::luld::LuldUpdate> luld, Shutdown shutdown);

}  // namespace tessiv2::l2_tasks
