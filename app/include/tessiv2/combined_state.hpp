// The one shared application state. Every field sits behind its own asynchronous lock, held only
// for short reads and writes; the depth-changed mark is an atomic outside any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "tessiv2/broker_connector.hpp"
#include "tessiv2/config.hpp"
#include "tessiv2/order_logger.hpp"
#include <platform/runtime/async_mutex.hpp>
#include <platform/runtime/task.hpp>
#include <platform/runtime/watch.hpp>
#include <tessiv_core/broker.hpp>
#include <tessiv_core/state.hpp>
#include <vessum/book.hpp>
#include <vessum/feed_channels.hpp>
#include <vessum/metrics.hpp>

namespace tessiv2 {

template <class T>
using Locked = platform::runtime::Mutex<T>;
using platform::runtime::AsyncMutex;

// A copy of a field's value, taken under its lock (the field must outlive the wait: the shared
// state's fields do).
template <class T>
boost::asio::awaitable<T> copy_of_field(Locked<T>* field) {
  auto held = co_await field->lock();
  co_return *held;
}
template <class T>
boost::asio::awaitable<T> copy_of(Locked<T>& field) {
  return copy_of_field(&field);
}

struct CombinedState {
  // Built once by the start-up hook around the configuration loaded at start-up. Starts no
  // thread or task and touches no file, network or credential store.
  explicit CombinedState(config::Tessiv2Config loaded) : CombinedState(loaded.l2.depth, std::move(loaded)) {}

  // Trading side.
  Locked<config::Tessiv2Config> config;
  Locked<std::optional<tessiv_core::AppState>> app_state;
  Locked<std::shared_ptr<tessiv_core::BrokerHandle>> broker_handle;
  Locked<bool> broker_connected{false};
  Locked<bool> broker_stop{false};
  Locked<std::optional<platform::runtime::WatchSender<bool>>> broker_tunnel_shutdown;
  // Trading service: the session's order log; the stop signal of the session's event pump (one
  // per session, so an earlier session's pump never folds into a later session's state); the
  // mark of a broker connect under way; how a broker is connected and where the order log
  // lives (the adapters and the configuration directory, or stand-ins that a test puts here
  // before its first connect).
  Locked<std::optional<tessiv2::order_logger::OrderLogger>> order_logger;
  // The end of every order log this state started that may still be writing (a log that a
  // disconnect took out goes on writing its queue), for the wait at the end of the process.
  Locked<std::vector<tessiv2::order_logger::OrderLogger::EndWatch>> order_log_ends;
  Locked<std::shared_ptr<std::atomic<bool>>> broker_session_stop;
  std::atomic<bool> broker_connect_running{false};
  // The page was told the order log is not writing, and has not yet been told it writes again.
  std::atomic<bool> order_log_warning{false};
  trading::BrokerConnector broker_connector = trading::connect_broker_adapter;
  std::function<std::optional<std::filesystem::path>()> order_log_dir = config::config_dir;

  // Market-data side.
  Locked<std::uint64_t> l2_depth;
  Locked<std::optional<std::string>> l2_symbol;  // symbol of the current or last feed
  Locked<vessum::book::L2Book> l2_book{vessum::book::L2Book(std::string())};
  Locked<vessum::metrics::MetricsTracker> l2_metrics;
  Locked<std::optional<vessum::CompanyInfo>> company_info;
  Locked<bool> l2_connected{false};  // a feed connect has finished and not ended
  Locked<bool> luld_connected{false};
  Locked<double> rt_total_volume{0.0};
  Locked<double> rt_vwap{0.0};
  std::atomic<bool> depth_changed{false};
  // Shutdown signals of the running feed and its limit-band stream.
  Locked<std::optional<platform::runtime::WatchSender<bool>>> l2_shutdown;
  Locked<std::optional<platform::runtime::WatchSender<bool>>> luld_shutdown;
  // Tasks of the running feed: the relay client's own task, then the consumers of its channels.
  Locked<std::optional<platform::runtime::TaskHandle>> l2_feed_task;
  Locked<std::optional<platform::runtime::TaskHandle>> depth_task;
  Locked<std::optional<platform::runtime::TaskHandle>> trades_task;
  Locked<std::optional<platform::runtime::TaskHandle>> rtvolume_task;
  Locked<std::optional<platform::runtime::TaskHandle>> info_task;
  Locked<std::optional<platform::runtime::TaskHandle>> status_task;
  Locked<std::optional<platform::runtime::TaskHandle>> luld_task;
  // A level-1 feed's connection reports (the depth task makes them for level 2).
  Locked<std::optional<platform::runtime::TaskHandle>> link_task;
  AsyncMutex l2_connect_lock;  // held for the whole of a feed connect
  // Counts the "disconnect_l2" commands: a connect that sees it move after its start was
  // overtaken by a disconnect and gives up, instead of making the disconnect wait for it.
  std::atomic<std::uint64_t> l2_disconnects{0};

 private:
  // The depth starts as configured; the market-data connect applies its lower bound.
  CombinedState(std::uint64_t depth, config::Tessiv2Config loaded) : config(std::move(loaded)), l2_depth(depth) {}
};

}  // namespace tessiv2
