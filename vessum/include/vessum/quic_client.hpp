#pragma once
// Level-2 feed from the relay over QUIC (quic://host:port): one background task per
// subscription that connects, authenticates, subscribes and routes every envelope that arrives in
// a datagram or a length-prefixed frame on a unidirectional stream onto the feed channels, and
// tries again 3 seconds after every attempt ends, until the shutdown signal ends it.
#include <boost/asio/any_io_executor.hpp>

#include "vessum/subscription.hpp"

namespace vessum::quic_client {

// Starts the feed task on a strand of `ex` (the runtime's executor) and returns at once.
// Every problem of the URL or the relay is met by the task (logged, then tried again), so the
// start itself is never refused today; the answer has the WebSocket client's shape all the same.
Started subscribe(boost::asio::any_io_executor ex, Subscription sub);

}  // namespace vessum::quic_client
