/*
 * Builds the default settings: relay endpoints, QUIC as the transport, and the log level and file.
 */
#include "vessum/config.hpp"

namespace vessum::config {

Args Args::defaults() {
  Args a;
  a.relay_url = "wss://relay.invalid/api/ws/l2";
  a.relay_quic_url = "quic://relay.invalid:4433";
  a.relay_transport = "quic";
  // Copies the QUIC URL, so it must follow that assignment.
  a.relay_tunnel_url = a.relay_quic_url;
  a.log_level = "info";
  a.log_file = "/tmp/vessum-tui.log";
  return a;
}

}  // namespace vessum::config
