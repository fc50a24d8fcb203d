/*
 * Splits a "host:port" address at its last colon into host and port text, removing the brackets
 * around an IPv6 literal, and builds the errors both clients report when TWS ends a connection
 * before the handshake is complete.
 */
#include "address.hpp"

#include <platform/text/ascii.hpp>

namespace platform::tws::detail {

tl::expected<HostPort, Error> split_address(std::string_view address) {
  auto bad = [&] {
    return tl::unexpected(
        Error(ErrorKind::InvalidArgument, "invalid TWS address \"" + std::string(address) + "\": expected host:port"));
  };
  auto colon = address.rfind(':');
  // The last colon separates the port, so "[::1]:4002" gives host "[::1]" and port "4002"; no
  // colon, an empty host part or an empty port part is rejected.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) return bad();
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits keep value below 100000, so it cannot overflow before the range check.
  if (port.size() > 5) return bad();
  unsigned value = 0;
  for (char c : port) {
    if (!platform::text::is_ascii_digit(c)) return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535 || host.empty()) return bad();
  return HostPort{std::string(host), std::string(port)};
}

Error early_eof_error() {
  return Error(ErrorKind::Handshake,
               "TWS closed the connection during the handshake: failed to fill whole buffer (early eof)");
}

Error reset_error(std::string_view detail) {
  return Error(ErrorKind::Handshake, "TWS broke off the handshake: connection reset by peer" +
                                         (detail.empty() ? std::string() : " (" + std::string(detail) + ")"));
}

}  // namespace platform::tws::detail
