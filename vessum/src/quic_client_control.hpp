#pragma once
// The QUIC client's URL handling and control exchange (internal; tested directly).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "platform/quic/connection.hpp"
#include "platform/quic/types.hpp"
#include "vessum/subscription.hpp"

namespace vessum::quic_client {

inline constexpr std::string_view kAlpn = "orvane-l2";
inline constexpr std::uint32_t kMaxFrameLength = 1'000'000;
inline constexpr std::size_t kMaxLineLength = 4096;

struct ResolvedUrl {
  // A literal address, or every address the resolver answered, in its order (tried in turn).
  std::vector<boost::asio::ip::udp::endpoint> addresses;
  std::string server_name;  // the host as written (the bare IP for a literal address)
};
// "quic://host:port" or "quic://<socket address literal>". Blocking (name resolution).
tl::expected<ResolvedUrl, std::string> resolve_quic_url(std::string_view url);
// "1.2.3.4:443", "[::1]:443".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep);

// Control lines, each ended by a line feed.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(std::string_view symbol, bool l1_only);
std::string luld_line(std::string_view symbol);

// One line (without its line feed) of at most 4096 bytes of UTF-8, read byte by byte.
boost::asio::awaitable<tl::expected<std::string, std::string>> read_line(platform::quic::Stream& stream);

// The client's transport settings: the idle limit finds a relay that stops answering without
// closing, and keep-alive probes well inside it keep a quiet but living relay connected.
platform::quic::TransportSettings default_transport();

namespace detail {
// subscribe() with other transport settings (tests use short limits).
Started start_feed(boost::asio::any_io_executor ex, Subscription sub, platform::quic::TransportSettings transport);
}  // namespace detail

}  // namespace vessum::quic_client
