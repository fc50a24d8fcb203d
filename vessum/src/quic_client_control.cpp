// The QUIC relay's "quic://" URLs and its control exchange.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <platform/text/json_text.hpp>
#include "quic_client_control.hpp"
#include "relay_feed.hpp"

namespace vessum::quic_client {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// A port as an unsigned 16-bit decimal: an optional leading '+', digits only.
tl::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  // An empty text and a lone "+" fail with different messages. A leading '+' passes here, so
  // "host:+443" reaches port 443 through the name path even though socket_literal refuses it.
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  auto digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    // Checked after each digit: v is at most 65535 before the multiply and at most 655359 after
    // it, so it never wraps; "65536" fails on its last digit, while "00080" gives 80.
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return tl::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(v);
}

bool all_digits(std::string_view s) {
  // At most five plain digits. socket_literal therefore refuses signed or long zero-padded ports
  // such as "000443", and resolve_quic_url then sends such addresses through name resolution.
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "a.b.c.d:port" or "[v6]:port", nothing else.
std::optional<udp::endpoint> socket_literal(std::string_view rest) {
  boost::system::error_code ec;
  if (!rest.empty() && rest.front() == '[') {
    // For "[::1]:443", close is 4, the address is "::1" and the port is "443"; text without "]:"
    // is not a literal.
    const auto close = rest.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto addr = asio::ip::make_address_v6(std::string(rest.substr(1, close - 1)), ec);
    const auto port = rest.substr(close + 2);
    if (ec || !all_digits(port)) return std::nullopt;
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    return udp::endpoint(addr, *p);
  }
  // The port follows the last colon. A host that still holds a colon is refused, and a name fails
  // make_address_v4, which leaves it to the resolver.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = rest.substr(0, colon);
  const auto port = rest.substr(colon + 1);
  if (host.find(':') != std::string_view::npos || !all_digits(port)) return std::nullopt;
  auto addr = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  return udp::endpoint(addr, *p);
}

}  // namespace

tl::expected<ResolvedUrl, std::string> resolve_quic_url(std::string_view url) {
  constexpr std::string_view kScheme = "quic://";
  if (url.substr(0, kScheme.size()) != kScheme) return tl::unexpected(std::string("QUIC URL must start with quic://"));
  const auto rest = url.substr(kScheme.size());
  // A literal skips the resolver. Its single endpoint is the only address, and its server name is
  // the address as Boost prints it, without brackets.
  if (auto ep = socket_literal(rest)) return ResolvedUrl{{*ep}, ep->address().to_string()};

  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return tl::unexpected("QUIC URL must include port: " + std::string(rest));
  const std::string host(rest.substr(0, colon));
  const std::string port_text(rest.substr(colon + 1));
  auto port = parse_port(port_text);
  if (!port) return tl::unexpected("Invalid port '" + port_text + "': " + port.error());

  addrinfo hints{};
  // Both address families are asked for. SOCK_DGRAM keeps one entry per address rather than one
  // per socket type, and since no service is named, the port is set on each endpoint afterwards.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return tl::unexpected("DNS resolution failed for '" + host + "': " + ::gai_strerror(rc));
  ResolvedUrl out{{}, host};
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    udp::endpoint ep;
    // Entries of other families, or ones too big for the endpoint's storage, are skipped. Repeats
    // are dropped and the first is kept, so the resolver's order stays the order of connection
    // attempts.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.port(*port);
    if (std::find(out.addresses.begin(), out.addresses.end(), ep) == out.addresses.end()) out.addresses.push_back(ep);
  }
  ::freeaddrinfo(found);
  // If every answer was filtered out, the result is an error, never an empty list.
  if (out.addresses.empty()) return tl::unexpected("No addresses found for '" + host + "'");
  return out;
}

std::string endpoint_text(const udp::endpoint& ep) {
  // Formatted in one piece: chains of string additions here trip GCC 12's -O3 overflow check.
  const auto addr = ep.address();
  // The brackets keep an IPv6 address's own colons apart from the port's, as in "[::1]:443".
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string auth_line(const std::optional<std::string>& api_key) {
  // An absent key is sent as an empty string; like every control line, this one ends in a line
  // feed.
  return R"({"action":"auth","api_key":)" + platform::text::json::string_literal(api_key.value_or("")) + "}\n";
}

std::string subscribe_line(std::string_view symbol, bool l1_only) {
  return std::string(R"({"action":")") + (l1_only ? "subscribe_l1" : "subscribe") + R"(","symbol":)" +
         platform::text::json::string_literal(symbol) + "}\n";
}

std::string luld_line(std::string_view symbol) {
  return R"({"action":"subscribe_luld","symbol":)" + platform::text::json::string_literal(symbol) + "}\n";
}

}  // namespace vessum::quic_client
