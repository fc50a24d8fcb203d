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

// The URL with its scheme (the text before "://") in lower case, as a browser writes it in the
// Origin and Referer headers; the rest as given.
std::string lower_case_scheme(std::string base_url);

// The session carries a password and cookies: only https://, or http:// to a loopback host
// (the scheme in any letter case).
Result<void> check_base_url(std::string_view base_url);

}  // namespace tessiv_core::dxtrade
