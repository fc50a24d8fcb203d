#pragma once
// "host:port" as both clients take it ("[::1]:4002" for IPv6 literals).

#include "platform/tws/error.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace platform::tws::detail {

struct HostPort {
  std::string host;
  std::string port;
};

tl::expected<HostPort, Error> split_address(std::string_view address);

// Words for the end of a connection before the handshake was complete.
Error early_eof_error();
Error reset_error(std::string_view detail);

}  // namespace platform::tws::detail
