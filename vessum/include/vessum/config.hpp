#pragma once
// The level-2 feed library's settings record. The application builds it only from default() and
// points the TWS link at a host and port; the other fields serve the library's own front ends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vessum::config {

struct Args {
  std::optional<std::string> symbol;            // symbol to stream at start
  std::optional<std::string> ibkr_host;         // TWS / IB Gateway host; absent: "127.0.0.1"
  std::string relay_url;                        // relay server's WebSocket URL
  std::optional<std::string> api_key;           // relay API key (never logged)
  std::string relay_quic_url;                   // relay server's QUIC URL
  std::string relay_transport;                  // "quic" or "ws"
  std::string relay_tunnel_url;                 // relay server's QUIC URL of the tunnel
  std::optional<std::string> tunnel_ibkr_host;  // TWS host as the relay server reaches it
  std::string log_level;
  std::string log_file;
  std::optional<std::uint16_t> ibkr_port;  // TWS API port; absent: 4001
  std::int32_t ibkr_client_id = 1100;      // first client id tried
  std::int32_t depth_rows = 10;            // market-depth rows asked of TWS, passed on unbounded
  std::size_t levels = 10;                 // aggregated price levels shown
  bool l1_only = false;
  bool luld_enabled = false;
  bool debug = false;

  // Every field at its default ("default" itself is a C++ keyword). The relay URLs name a
  // reserved host that never resolves, so nothing is sent anywhere until a relay is configured.
  static Args defaults();
};

}  // namespace vessum::config
