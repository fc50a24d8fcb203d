// The one place where the market-data service calls the relay clients.
#pragma once

#include <optional>
#include <string>

#include <platform/runtime/watch.hpp>
#include <tl/expected.hpp>
#include <vessum/feed_channels.hpp>

namespace tessiv2::l2_cmds {

enum class RelayTransport { Quic, WebSocket };

struct RelayRequest {
  RelayTransport transport = RelayTransport::WebSocket;
  std::string url;
  std::string symbol;
  std::optional<std::string> api_key;
  bool luld_enabled = false;
  bool l1_only = false;
  std::string extra_ca_file;
};

// Starts the relay client's feed task on the application's runtime and answers its channels at
// once; the client connects and reconnects by itself until `shutdown` turns true. Fails only
// when the client refuses the request outright (the error text, nothing started).
tl::expected<vessum::FeedChannels, std::string> open_relay_feed(RelayRequest request,
                                                                platform::runtime::WatchReceiver<bool> shutdown);

}  // namespace tessiv2::l2_cmds
