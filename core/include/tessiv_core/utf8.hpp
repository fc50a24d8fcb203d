// Small UTF-8 helpers shared by the core.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessiv_core {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The first `n` characters (code points) of valid UTF-8 text `s`; the whole text when shorter.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// `s` with every byte that does not belong to a well-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

}  // namespace tessiv_core
