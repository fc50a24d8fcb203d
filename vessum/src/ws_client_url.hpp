#pragma once
// The WebSocket client's URL handling and texts (internal; tested directly).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/text/url.hpp"

namespace vessum::ws_client {

// `url` with "?api_key=" (or "&api_key=" when it already has a query) and the key,
// percent-encoded; `url` unchanged without a key.
std::string request_url(std::string_view url, const std::optional<std::string>& api_key);
using platform::text::percent_encode;

struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets
  std::uint16_t port = 0;   // 80 / 443 when the URL gives none
  std::string target;       // path and query, at least "/"
  std::string host_header;  // host[:port] as written
};
tl::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

using platform::text::is_loopback_host;
// A non-empty API key with a ws:// URL whose host is not a loopback address is refused (the key
// would cross the network in clear text); the text never holds the key.
tl::expected<void, std::string> check_key_transport(std::string_view url, const std::optional<std::string>& api_key);

// {"action":"subscribe","symbol":...} (or "subscribe_l1"), {"action":"subscribe_luld","symbol":...}.
std::string subscribe_text(std::string_view symbol, bool l1_only);
std::string luld_text(std::string_view symbol);
inline constexpr std::string_view kPongText = R"({"action":"pong"})";

}  // namespace vessum::ws_client
