// Troubleshooting lines on standard error, switched on by the environment variable TESSIV_DEBUG.
//
// Each module that writes such lines reads the switch once and keeps the answer:
//   static bool debug_on() { static const bool on = tessiv_core::debug_env_enabled(); return on; }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessiv_core {

// Reads TESSIV_DEBUG now: true when it is set to valid UTF-8 text (the empty value counts).
bool debug_env_enabled();

// Writes `line` and a line feed to standard error in one write.
void debug_line(std::string_view line);

// Debug notation of values, for the {:?} placeholders of troubleshooting lines: absent as None,
// present as Some(x); text quoted with backslash escapes; floats with at least one digit after
// the point (12.0); lists as [a, b]; maps as {k: v, ...} in iteration order.
std::string debug_repr(std::string_view text);
std::string debug_repr(double v);
std::string debug_repr(std::int64_t v);
std::string debug_repr(bool v);
std::string debug_repr(const std::vector<std::string>& list);
std::string debug_repr(const std::map<std::string, std::string>& map);

template <class T>
std::string debug_repr(const std::optional<T>& v) {
  return v ? "Some(" + debug_repr(*v) + ")" : std::string("None");
}

// Plain display of a float for {} placeholders: 12 shows as 12, 0.5 as 0.5.
std::string display_float(double v);

}  // namespace tessiv_core
