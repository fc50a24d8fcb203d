// The loose field converters shared by every broker record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessiv_core {

// Any identifier-like JSON value as text: a string unchanged, an integer its digits, any other
// number its shortest float text (12345.0, 1500.0), true/false/arrays/objects their compact JSON
// text. Null or a missing value (nullptr) gives absent. Never fails.
std::optional<std::string> string_or_number(const nlohmann::json* value);

// A JSON number as a float; anything else (null, missing, strings such as "NaN", booleans,
// arrays, objects) gives absent. Never fails.
std::optional<double> nan_as_none(const nlohmann::json* value);

// Epoch milliseconds as UTC text "%Y-%m-%dT%H:%M:%SZ" (the fraction of a second is cut off).
// Gives the empty text for a value the calendar cannot represent, and for a negative value that
// is not a whole second.
std::string epoch_ms_to_iso(std::int64_t ms);

}  // namespace tessiv_core
