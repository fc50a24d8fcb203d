/*
 * Normalises and checks the configured DXtrade base URL.
 */
#include "url.hpp"

#include <platform/text/ascii.hpp>

namespace tessiv_core::dxtrade {

std::string trim_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string lower_case_scheme(std::string base_url) {
  const auto sep = base_url.find("://");
  if (sep == std::string::npos) return base_url;
  for (std::size_t i = 0; i < sep; ++i) base_url[i] = platform::text::ascii_lower(base_url[i]);
  return base_url;
}

// A URL that split_url cannot parse falls through to the same config error.
Result<void> check_base_url(std::string_view base_url) {
  if (const auto parts = platform::text::split_url(base_url)) {  // the scheme in lower case
    if (parts->scheme == "https") return {};
    if (parts->scheme == "http" && platform::text::is_loopback_host(parts->host)) return {};
  }
  return fail(Error::config("DXtrade base URL must start with https:// (plain http:// only to this machine): " +
                            std::string(base_url)));
}

}  // namespace tessiv_core::dxtrade
