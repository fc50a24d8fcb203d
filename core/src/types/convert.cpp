/*
 * Converts loosely typed JSON fields and epoch timestamps into the values the application types
 * hold. string_or_number turns any present, non-null JSON value into text, and nan_as_none keeps
 * only numbers. epoch_ms_to_iso formats milliseconds since 1970 as an ISO-8601 UTC timestamp, and
 * returns an empty string when it cannot.
 */
#include "tessiv_core/types/convert.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include <platform/text/json_text.hpp>

namespace tessiv_core {

// Absent and null both give no value. Integers keep their exact digits, and booleans, arrays and
// objects fall back to compact JSON text with invalid UTF-8 replaced.
std::optional<std::string> string_or_number(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  switch (value->type()) {
    case nlohmann::json::value_t::string:
      return value->get_ref<const std::string&>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value->get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value->get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = value->get<double>();
      std::string out;
      platform::text::json::append_float(out, d);  // null when not finite
      return out;
    }
    default:
      return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::optional<double> nan_as_none(const nlohmann::json* value) {
  // Anything but a JSON number, including a numeric string, gives no value; integers are widened
  // to double.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // The month count starts at March, so January and February belong to the following calendar
  // year.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Years the calendar accepts.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

}  // namespace

std::string epoch_ms_to_iso(std::int64_t ms) {
  const std::int64_t secs = ms / 1000;
  const std::int64_t rem = ms % 1000;
  // A negative remainder becomes an out-of-range sub-second part: refused.
  if (rem < 0) return {};
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // This moves negative times into the previous day: -2000 ms gives day -1 at second 86398, that
  // is 1969-12-31T23:59:58Z.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // Years outside this range give an empty string rather than a timestamp.
  if (y < kMinYear || y > kMaxYear) return {};
  char buf[48];
  // The sub-second part is dropped, not rounded.
  const int hh = static_cast<int>(sod / 3600), mm = static_cast<int>(sod / 60 % 60), ss = static_cast<int>(sod % 60);
  // Years 0 to 9999 use the plain four-digit form, and the others carry an explicit sign, such as
  // -0001 or +10000.
  if (y >= 0 && y <= 9999) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, d, hh, mm, ss);
  } else {
    std::snprintf(buf, sizeof buf, "%c%04lld-%02u-%02uT%02d:%02d:%02dZ", y < 0 ? '-' : '+',
                  static_cast<long long>(y < 0 ? -y : y), m, d, hh, mm, ss);
  }
  return buf;
}

}  // namespace tessiv_core
