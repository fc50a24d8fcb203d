#pragma once
// Level-2 feed from the relay over WebSocket (ws:// or wss://): one background task per
// subscription that connects, subscribes, routes every relay envelope onto the feed channels and
// reconnects 5 seconds after every loss, until the shutdown signal ends it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "platform/runtime/watch.hpp"
#include "vessum/feed_channels.hpp"
#include "vessum/relay_dispatch.hpp"
#include "vessum/relay_tls.hpp"

namespace vessum::ws_client {

// Starts the feed task on `ex` (the runtime's executor) and returns its channels at once.
// The only error: a non-empty API key with a ws:// URL whose host is not a loopback address
// (the key would cross the network in clear text); nothing is started then.
tl::expected<FeedChannels, std::string> subscribe(boost::asio::any_io_executor ex, std::string url, std::string symbol,
                                                  std::optional<std::string> api_key, bool luld_enabled,
                                                  bool l1_only, platform::runtime::WatchReceiver<bool> shutdown,
                                                  RelayTls tls = {});

// --- pieces of the connection, public for tests ---

// `url` with "?api_key=" (or "&api_key=" when it already has a query) and the key,
// percent-encoded; `url` unchanged without a key.
std::string request_url(std::string_view url, const std::optional<std::string>& api_key);
// Letters, digits and -._~ stay; every other byte becomes %XX.
std::string percent_encode(std::string_view value);

struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets
  std::uint16_t port = 0;   // 80 / 443 when the URL gives none
  std::string target;       // path and query, at least "/"
  std::string host_header;  // host[:port] as written
};
tl::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

bool is_loopback_host(std::string_view host);
// The refusal described at subscribe().
tl::expected<void, std::string> check_key_transport(std::string_view url, const std::optional<std::string>& api_key);

// {"action":"subscribe","symbol":...} (or "subscribe_l1"), {"action":"subscribe_luld","symbol":...}.
std::string subscribe_text(std::string_view symbol, bool l1_only);
std::string luld_text(std::string_view symbol);
inline constexpr std::string_view kPongText = R"({"action":"pong"})";

}  // namespace vessum::ws_client
