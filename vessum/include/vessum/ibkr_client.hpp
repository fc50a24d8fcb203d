#pragma once
// A symbol's level-2 feed straight from TWS / IB Gateway: one connection (with client-id
// retries), the depth, trades, RT-volume and company-info stream tasks on it, and a release task
// that lets go of the connection when the shutdown signal fires (log target
// "vessum::ibkr_client").
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <platform/runtime/watch.hpp>
#include <tl/expected.hpp>

#include "vessum/ibkr.hpp"

namespace vessum::ibkr_client {

// The error of a connect that the shutdown signal ended.
inline constexpr std::string_view kConnectStopped = "connect stopped: the feed was shut down";

// The receiving ends and the shared connected flag, in this order.
struct IbkrFeed {
  Receiver<book::DepthUpdate> depth;  // level 1: ended at once, never yields a record
  Receiver<l2_types::TradeUpdate> trades;
  Receiver<l2_types::RtVolumeUpdate> rt_volume;
  Receiver<CompanyInfoRecord> company_info;
  ibkr::ConnectedFlag connected;  // true; false once released (or the depth stream ended)
  // Why a stream of the feed stopped, one text each (see ibkr::subscribe_depth); it ends when the
  // last stream task has ended.
  Receiver<StatusRecord> status;
};

// Connects (the only wait), then starts the stream tasks (no depth task when `l1_only`) and the
// release task, all detached on `ex`. The only errors are the connect's, unchanged, and
// kConnectStopped when the shutdown signal fires while the connect waits (the attempt under way
// is abandoned and its connection closed); then nothing is started and `shutdown` is let go.
boost::asio::awaitable<tl::expected<IbkrFeed, platform::tws::Error>> subscribe(
    boost::asio::any_io_executor ex, config::Args args, std::string symbol,
    platform::runtime::WatchReceiver<bool> shutdown, bool l1_only, ibkr::ConnectOptions options = {});

}  // namespace vessum::ibkr_client
