// URL pieces: percent-encoding of query values, the parts of an absolute URL that a connection
// needs, loopback hosts. ASCII rules only: the process locale never changes a result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace platform::text {

// ASCII letters, digits and "-._~" stay; every other byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view value);

struct UrlParts {
  std::string scheme;                 // lower case
  std::string authority;              // host[:port] as written, without user info
  std::string host;                   // without IPv6 brackets
  std::optional<std::uint16_t> port;  // none when the URL gives none
  std::string target;                 // path and query, at least "/"; the fragment dropped
};

// Splits "scheme://[user@]host[:port][/path][?query][#fragment]". Fails with a text that names
// the URL (without user info, query and fragment) when the scheme or the host is missing, a "[" is not closed, or the
// port is not a number up to 65535.
tl::expected<UrlParts, std::string> split_url(std::string_view url);

// "localhost", "::1" (with or without brackets) and dotted quads 127.x.y.z, in any letter case.
bool is_loopback_host(std::string_view host);

}  // namespace platform::text
