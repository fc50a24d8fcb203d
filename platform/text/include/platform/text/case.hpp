// Full Unicode case mapping of UTF-8 text, the same on every machine (no process locale).
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// `s` upper-cased with the full Unicode mappings of the root locale ("straße" gives "STRASSE",
// "ǆ" gives "Ǆ"). Bytes that are not well-formed UTF-8 become U+FFFD first.
std::string to_upper(std::string_view s);

}  // namespace platform::text
