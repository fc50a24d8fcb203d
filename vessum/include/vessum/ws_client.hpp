#pragma once
// Level-2 feed from the relay over WebSocket (ws:// or wss://): one background task per
// subscription that connects, subscribes, routes every relay envelope onto the feed channels and
// reconnects 5 seconds after every loss, until the shutdown signal ends it.
#include <boost/asio/any_io_executor.hpp>

#include "vessum/subscription.hpp"

namespace vessum::ws_client {

// Starts the feed task on a strand of `ex` (the runtime's executor) and returns at once.
// Refused (nothing started): a non-empty API key with a ws:// URL whose host is not a loopback
// address, since the key would cross the network in clear text.
Started subscribe(boost::asio::any_io_executor ex, Subscription sub);

}  // namespace vessum::ws_client
