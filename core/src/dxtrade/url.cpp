#include "url.hpp"

#include <platform/text/ascii.hpp>

namespace tessiv_core::dxtrade {

std::string percent_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (platform::text::is_ascii_alnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string trim_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string url_host_port(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const auto next = rest.find("://");
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  const auto slash = rest.find('/');
  return std::string(rest.substr(0, slash));
}

namespace {

// Host and port of the host part, with IPv6 brackets removed.
std::pair<std::string, std::string> split_host_port(std::string_view hp) {
  if (const auto at = hp.rfind('@'); at != std::string_view::npos) hp = hp.substr(at + 1);
  if (!hp.empty() && hp.front() == '[') {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string_view port = hp.substr(close + 1);
    if (!port.empty() && port.front() == ':') port.remove_prefix(1);
    return {std::string(hp.substr(1, close - 1)), std::string(port)};
  }
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hp), ""};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

}  // namespace

std::string url_host(std::string_view url) { return split_host_port(url_host_port(url)).first; }
std::string url_port(std::string_view url) { return split_host_port(url_host_port(url)).second; }

bool is_loopback_host(std::string_view host) {
  std::string h;
  for (char c : host) h.push_back(platform::text::ascii_lower(c));
  if (h == "localhost" || h == "::1") return true;
  return h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos;
}

Result<void> check_base_url(std::string_view base_url) {
  if (base_url.starts_with("https://") && !url_host(base_url).empty()) return {};
  if (base_url.starts_with("http://") && is_loopback_host(url_host(base_url))) return {};
  return fail(Error::config("DXtrade base URL must start with https:// (plain http:// only to this machine): " +
                            std::string(base_url)));
}

}  // namespace tessiv_core::dxtrade
