/*
 * Rounds positive prices to a tick of 0.01 at or above 1 and 0.0001 below it. It works on the
 * fixed-point decimal text, not on the binary value, and reports prices too small to reach a
 * non-zero tick.
 */
#include "tessiv_core/types/price_tick.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace tessiv_core {

std::string plain_decimal(double value) {
  char buf[400];
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // If to_chars fails, the result is an empty string, and callers treat empty as "leave the price
  // unchanged".
  if (written.ec != std::errc()) return std::string();
  return std::string(buf, written.ptr);
}

double round_to_tick(double price) {
  if (!std::isfinite(price) || !(price > 0)) return price;
  const std::size_t places = price >= 1.0 ? 2 : 4;
  std::string text = plain_decimal(price);
  if (text.empty()) return price;
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos || text.size() - dot - 1 <= places) return price;  // already on the tick
  // Rounds half up on the first dropped digit. 2.345 keeps "2.34", sees '5' and becomes "2.35".
  const bool up = text[dot + 1 + places] >= '5';
  text.resize(dot + 1 + places);
  if (up) {
    // One unit in the last place kept, carried leftwards over nines (and the point).
    std::size_t i = text.size();
    // The carry ripples left. 9.995 becomes "9.99", then "0.00" with the carry still pending, and
    // a leading '1' is inserted to give "10.00".
    for (;;) {
      if (i == 0) {
        text.insert(text.begin(), '1');
        break;
      }
      --i;
      if (text[i] == '.') continue;
      if (text[i] != '9') {
        ++text[i];
        break;
      }
      text[i] = '0';
    }
  }
  double rounded = price;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), rounded);
  if (read.ec != std::errc()) return price;
  return rounded;
}

std::optional<std::string> below_smallest_tick(double price) {
  if (!std::isfinite(price) || !(price > 0)) return std::nullopt;
  // A positive price that rounds to zero, such as 0.00004 giving "0.0000", gets the message; any
  // other price gets nullopt.
  if (round_to_tick(price) > 0) return std::nullopt;
  return "price " + plain_decimal(price) + " is below the smallest tick 0.0001";
}

}  // namespace tessiv_core
