#pragma once
// Level-2 feed from the relay over QUIC (ALPN "orvane-l2"): one background task per
// subscription that connects, authenticates, subscribes and routes every envelope that arrives in
// a datagram or a length-prefixed frame on a unidirectional stream onto the feed channels, and
// tries again 3 seconds after every attempt ends, until the shutdown signal ends it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "platform/quic/connection.hpp"
#include "platform/runtime/watch.hpp"
#include "vessum/feed_channels.hpp"
#include "vessum/relay_dispatch.hpp"
#include "vessum/relay_tls.hpp"

namespace vessum::quic_client {

inline constexpr std::string_view kAlpn = "orvane-l2";
inline constexpr std::uint32_t kMaxFrameLength = 1'000'000;
inline constexpr std::size_t kMaxLineLength = 4096;

// Starts the subscription task on `ex` (the runtime's executor) and returns its channels at once.
FeedChannels subscribe(boost::asio::any_io_executor ex, std::string url, std::string symbol,
                       std::optional<std::string> api_key, bool luld_enabled, bool l1_only,
                       platform::runtime::WatchReceiver<bool> shutdown, RelayTls tls = {});

// --- pieces shared with the tunnel, public for tests ---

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
// The relay's answer to the authentication line: it must contain "ok" (with its quotes), and a
// JSON answer must not say it failed ("error" member, "ok": false, a status other than "ok").
bool auth_accepted(std::string_view reply);

// One line (without its line feed) of at most 4096 bytes of UTF-8, read byte by byte.
boost::asio::awaitable<tl::expected<std::string, std::string>> read_line(platform::quic::Stream& stream);

}  // namespace vessum::quic_client
