// URL pieces of the DXtrade session. Internal to the adapter.
#pragma once

#include <string>
#include <string_view>

#include <platform/text/url.hpp>

#include "tessiv_core/error.hpp"

namespace tessiv_core::dxtrade {

// Each UTF-8 byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (upper-case hex).
using platform::text::percent_encode;

// The configured base URL without its trailing "/" characters.
std::string trim_base_url(std::string_view base_url);

// The session carries a password and cookies: only https://, or http:// to a loopback host.
Result<void> check_base_url(std::string_view base_url);

}  // namespace tessiv_core::dxtrade
