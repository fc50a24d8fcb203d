// Relay WebSocket URLs: the request URL with the API key, and the parts a connection needs.
#include <string>

#include "platform/text/ascii.hpp"

#include "ws_client_url.hpp"

namespace vessum::ws_client {

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (platform::text::is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string request_url(std::string_view url, const std::optional<std::string>& api_key) {
  std::string out(url);
  if (!api_key) return out;
  out += url.find('?') != std::string_view::npos ? "&api_key=" : "?api_key=";
  out += percent_encode(*api_key);
  return out;
}

tl::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return tl::unexpected("invalid URL (no scheme): " + std::string(url));
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = platform::text::ascii_lower(c);
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return tl::unexpected("unsupported URL scheme '" + scheme + "' (expected ws or wss)");
  }
  auto rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_at);
  std::string target(path_at == std::string_view::npos ? std::string_view("/") : rest.substr(path_at));
  if (const auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  out.target = std::move(target);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return tl::unexpected("invalid URL (no host): " + std::string(url));
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return tl::unexpected("invalid URL (unclosed '['): " + std::string(url));
    out.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return tl::unexpected("invalid URL (bad port): " + std::string(url));
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return tl::unexpected("invalid URL (no host): " + std::string(url));
  if (port.empty()) {
    out.port = out.tls ? 443 : 80;
  } else {
    unsigned long v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return tl::unexpected("invalid URL (bad port): " + std::string(url));
      v = v * 10 + static_cast<unsigned long>(c - '0');
      if (v > 65535) return tl::unexpected("invalid URL (bad port): " + std::string(url));
    }
    out.port = static_cast<std::uint16_t>(v);
  }
  out.host_header = std::string(authority);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

tl::expected<void, std::string> check_key_transport(std::string_view url, const std::optional<std::string>& api_key) {
  if (!api_key || api_key->empty()) return {};
  auto parsed = parse_ws_url(url);
  if (!parsed) return {};  // the connect attempt reports a URL that does not parse
  if (parsed->tls || is_loopback_host(parsed->host)) return {};
  return tl::unexpected("Refusing to send the relay API key over an unencrypted connection to " + parsed->host +
                        ": use a wss:// URL");
}

}  // namespace vessum::ws_client
