/*
 * Percent-encodes query values and splits absolute URLs into the parts a connection needs, using
 * only ASCII character tests. split_url reads the scheme first. It then takes the target from the
 * first '/', '?' or '#'. Last comes the authority, from which it drops the user info and separates
 * host and port. Each error text shows the URL through shown(), which leaves out user info, query
 * and fragment.
 */
#include "platform/text/url.hpp"

#include "platform/text/ascii.hpp"

namespace platform::text {

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // This reserve is only a lower bound: each escaped byte takes three characters, so "a b" becomes
  // "a%20b".
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

namespace {

// The URL as an error text shows it: without user info, query and fragment, which may hold a
// password or a key.
std::string shown(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const auto start = sep + 3;
  const auto at = url.substr(start, url.find('/', start) - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace

tl::expected<UrlParts, std::string> split_url(std::string_view url) {
  const auto invalid = [url](std::string_view why) {
    return tl::unexpected("invalid URL (" + std::string(why) + "): " + shown(url));
  };
  UrlParts out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid("no scheme");
  for (const char c : url.substr(0, sep)) out.scheme.push_back(ascii_lower(c));

  const auto rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_at);
  out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (const auto hash = out.target.find('#'); hash != std::string::npos) out.target.erase(hash);
  if (out.target.empty() || out.target.front() != '/') out.target.insert(out.target.begin(), '/');

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return invalid("no host");
  out.authority = std::string(authority);
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed '['");
    out.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("bad port");
      port = after.substr(1);
    }
  } else {
    // The last ':' splits off the port; when there is none, substr with npos keeps the whole
    // authority as the host.
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return invalid("no host");
  if (!port.empty()) {
    unsigned long v = 0;
    for (const char c : port) {
      if (!is_ascii_digit(c)) return invalid("bad port");
      v = v * 10 + static_cast<unsigned long>(c - '0');
      // The limit is checked at each digit, so v stays small and "65536" fails on its last digit.
      if (v > 65535) return invalid("bad port");
    }
    out.port = static_cast<std::uint16_t>(v);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string h;
  for (const char c : host) h.push_back(ascii_lower(c));
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : h) {
    if (c == '.') {
      ++dots;
    } else if (!is_ascii_digit(c)) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace platform::text
