// URL pieces of the DXtrade session. Internal to the adapter.
#pragma once

#include <string>
#include <string_view>

#include "tessiv_core/error.hpp"

namespace tessiv_core::dxtrade {

// Each UTF-8 byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view value);

// The configured base URL without its trailing "/" characters.
std::string trim_base_url(std::string_view base_url);

// The host (with port) of a URL: after "://", up to the next "/" (the whole text without "://").
std::string url_host_port(std::string_view url);
// The host alone: the host part without port and without IPv6 brackets.
std::string url_host(std::string_view url);
std::string url_port(std::string_view url);  // empty when none is given

bool is_loopback_host(std::string_view host);

// The session carries a password and cookies: only https://, or http:// to a loopback host.
Result<void> check_base_url(std::string_view base_url);

}  // namespace tessiv_core::dxtrade
