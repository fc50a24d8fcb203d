// The "quic-tunnel" source of the market-data service: a TWS / IB Gateway reached through the
// relay's QUIC tunnel, read by the TWS link.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <platform/runtime/watch.hpp>
#include <tl/expected.hpp>
#include <vessum/feed_channels.hpp>

namespace tessiv2::l2_cmds {

struct TunnelFeedRequest {
  std::string symbol;            // already normalised
  std::string tunnel_quic_url;   // the relay's QUIC URL of the tunnel
  std::string tunnel_ibkr_host;  // TWS as the relay reaches it (shown in the log line only)
  std::optional<std::string> api_key;
  platform::runtime::WatchReceiver<bool> shutdown;  // the feed's signal: ends tunnel and link
  bool level1 = false;
  std::string extra_ca_file;  // further trust anchors for the tunnel's TLS; empty for none
};

// The opened feed: the link's depth, trades, RT-volume, company and status receivers (the
// status texts say which TWS stream stopped and why), plus a placeholder channel of limit bands
// (capacity 1) whose sender stays here until the caller has started its tasks, then goes
// without having sent anything.
struct TunnelFeed {
  vessum::FeedChannels channels;
  vessum::Sender<vessum::luld::LuldUpdate> luld_placeholder;
};

// Checks the key and the TWS host, starts the tunnel (service "ibkr") and the TWS link on its
// local end. Errors are the user-facing texts: when the relay refused the tunnel (key or
// service) or could not be reached, the link's error names that refusal rather than the closed
// connection the link saw. After a failed link the tunnel keeps listening until the shutdown
// signal fires.
boost::asio::awaitable<tl::expected<TunnelFeed, std::string>> open_tunnel_feed(TunnelFeedRequest request);

}  // namespace tessiv2::l2_cmds
