#include "l2_cmds/feed_open.hpp"

#include <vessum/quic_client.hpp>
#include <vessum/ws_client.hpp>

#include "tessiv2/shell_binding.hpp"

namespace tessiv2::l2_cmds {

vessum::Started open_relay_feed(RelayTransport transport, vessum::Subscription subscription) {
  // On the serial lane, with the depth task: each depth row then reaches it without a thread switch.
  auto ex = runtime().serial_executor();
  if (transport == RelayTransport::Quic) return vessum::quic_client::subscribe(ex, std::move(subscription));
  return vessum::ws_client::subscribe(ex, std::move(subscription));
}

}  // namespace tessiv2::l2_cmds
