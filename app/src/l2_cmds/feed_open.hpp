// The one place where the market-data service calls the relay clients.
#pragma once

#include <tl/expected.hpp>
#include <vessum/subscription.hpp>

namespace tessiv2::l2_cmds {

enum class RelayTransport { Quic, WebSocket };

// Starts the relay client's feed task on the application's runtime and answers its channels and
// task at once; the client connects and reconnects by itself until the subscription's shutdown
// signal turns true. Fails only when the client refuses the request outright (the error text,
// nothing started).
vessum::Started open_relay_feed(RelayTransport transport, vessum::Subscription subscription);

}  // namespace tessiv2::l2_cmds
