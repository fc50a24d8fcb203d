#include "url.hpp"

namespace tessiv_core::dxtrade {

std::string trim_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

Result<void> check_base_url(std::string_view base_url) {
  if (const auto parts = platform::text::split_url(base_url)) {
    if (base_url.starts_with("https://")) return {};
    if (base_url.starts_with("http://") && platform::text::is_loopback_host(parts->host)) return {};
  }
  return fail(Error::config("DXtrade base URL must start with https:// (plain http:// only to this machine): " +
                            std::string(base_url)));
}

}  // namespace tessiv_core::dxtrade
