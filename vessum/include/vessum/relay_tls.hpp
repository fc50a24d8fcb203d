#pragma once
// Trust settings of the relay clients' TLS (wss:// and QUIC). The server's certificate is always
// verified against the system's trust store and the host name; a further authority can be added.
#include <string>

namespace vessum {

struct RelayTls {
  // PEM file of further trust anchors, on top of the system's store; empty for none.
  std::string extra_ca_file;
};

}  // namespace vessum
