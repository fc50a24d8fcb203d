// Relay WebSocket URLs: the request URL with the API key, and the parts a connection needs.
#include <string>

#include "platform/text/url.hpp"

#include "ws_client_url.hpp"

namespace vessum::ws_client {

std::string request_url(std::string_view url, const std::optional<std::string>& api_key) {
  std::string out(url);
  if (!api_key) return out;
  out += url.find('?') != std::string_view::npos ? "&api_key=" : "?api_key=";
  out += percent_encode(*api_key);
  return out;
}

tl::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  auto parts = platform::text::split_url(url);
  if (!parts) return tl::unexpected(std::move(parts.error()));
  WsUrl out;
  if (parts->scheme == "wss") {
    out.tls = true;
  } else if (parts->scheme != "ws") {
    return tl::unexpected("unsupported URL scheme '" + parts->scheme + "' (expected ws or wss)");
  }
  out.host = std::move(parts->host);
  // A URL without a port gets 443 for wss and 80 for ws.
  out.port = parts->port.value_or(out.tls ? 443 : 80);
  out.target = std::move(parts->target);
  out.host_header = std::move(parts->authority);
  return out;
}

// Passes when there is no key or it is empty.
tl::expected<void, std::string> check_key_transport(std::string_view url, const std::optional<std::string>& api_key) {
  if (!api_key || api_key->empty()) return {};
  auto parsed = parse_ws_url(url);
  if (!parsed) return {};  // the connect attempt reports a URL that does not parse
  // Passes when the URL is wss or the host is a loopback address; the error text names the host
  // but never the key.
  if (parsed->tls || is_loopback_host(parsed->host)) return {};
  return tl::unexpected("Refusing to send the relay API key over an unencrypted connection to " + parsed->host +
                        ": use a wss:// URL");
}

}  // namespace vessum::ws_client
