// TWS market data as feed records.
#include "vessum/ibkr_convert.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <platform/text/ascii.hpp>

namespace vessum::ibkr {

namespace {

// Case-insensitive match for ASCII letters in text only; word must already be lowercase. "InF"
// matches "inf", but a word containing capitals never matches anything.
bool equals_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The decimal form of the grammar; on success `magnitude` is the power of ten of the first
// significant digit (plus one), used to tell an overflow from an underflow.
bool decimal_form(std::string_view s, long long& magnitude) {
  // Accepts digits, an optional '.' with digits, and an optional exponent with its own sign and
  // digits; the whole string must be used, and parse_float strips any leading sign first. For
  // "123.4" the integer loop counts 1, 2, 3, so magnitude is 3. For "0.005" the fraction loop sets
  // first_nonzero to -2 at the '5'.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  long long first_nonzero = std::numeric_limits<long long>::min();  // magnitude before the exponent
  while (i < s.size() && platform::text::is_ascii_digit(s[i])) {
    if (s[i] != '0' && first_nonzero == std::numeric_limits<long long>::min()) first_nonzero = 0;
    if (first_nonzero != std::numeric_limits<long long>::min()) ++first_nonzero;
    ++i;
    ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < s.size() && platform::text::is_ascii_digit(s[i])) {
      if (first_nonzero == std::numeric_limits<long long>::min()) {
        if (s[i] != '0') first_nonzero = -zeros;
        ++zeros;
      }
      ++i;
      ++frac_digits;
    }
  }
  // An empty string or a lone "." has no mantissa digits and is rejected; so is "1e", which has no
  // exponent digits.
  if (int_digits + frac_digits == 0) return false;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && platform::text::is_ascii_digit(s[i])) {
      // Digits past a billion stop adding, so a very long exponent cannot overflow; the value
      // still counts as far out of range.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return false;
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  // A mantissa of only zeros keeps the minimum as its magnitude, which parse_float treats as an
  // underflow to zero.
  magnitude = first_nonzero == std::numeric_limits<long long>::min() ? std::numeric_limits<long long>::min()
                                                                     : first_nonzero + exponent;
  return true;
}

}  // namespace

// NaN becomes 0, and values at or past ±2^63 saturate to the int64 limits, since casting an
// out-of-range double is undefined. 2^63 is exact as a double, so the bounds are sharp. For
// example, 1e20 gives the int64 maximum and -2.7 gives -2.
std::int64_t size_to_i64(double size) {
  if (std::isnan(size)) return 0;
  constexpr double two_63 = 9223372036854775808.0;
  if (size >= two_63) return std::numeric_limits<std::int64_t>::max();
  if (size < -two_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(size);  // truncates toward zero
}

book::DepthUpdate depth_update(const platform::tws::DepthRow& row) {
  book::DepthUpdate u;
  u.position = row.position;
  // Operations 0 and 2 pass through and any other value becomes 1. Any side other than 1 is
  // treated as an ask, and the market maker is copied only for level-2 rows.
  u.operation = row.operation == 0 ? 0 : row.operation == 2 ? 2 : 1;
  u.is_ask = row.side != 1;
  u.price = row.price;
  u.size = size_to_i64(row.size);
  if (row.level2) u.exchange = row.market_maker;
  return u;
}

std::string utc_time_of_day(std::int64_t unix_seconds) {
  const std::int64_t day = 86'400;
  // The double modulo keeps negative times inside the day: -1 gives 86399, printed as "23:59:59".
  const std::int64_t s = ((unix_seconds % day) + day) % day;
  const int h = static_cast<int>(s / 3600), m = static_cast<int>(s / 60 % 60), sec = static_cast<int>(s % 60);
  std::string out = "00:00:00";
  out[0] = static_cast<char>('0' + h / 10);
  out[1] = static_cast<char>('0' + h % 10);
  out[3] = static_cast<char>('0' + m / 10);
  out[4] = static_cast<char>('0' + m % 10);
  out[6] = static_cast<char>('0' + sec / 10);
  out[7] = static_cast<char>('0' + sec % 10);
  return out;
}

l2_types::TradeUpdate trade_update(const platform::tws::TradeTick& tick) {
  l2_types::TradeUpdate t;
  // Only the UTC time of day is kept; the date part of the tick time is dropped.
  t.time = utc_time_of_day(tick.time);
  t.price = tick.price;
  t.size = size_to_i64(tick.size);
  t.exchange = tick.exchange;
  return t;
}

// Reads an optional sign, then inf, infinity or nan in any case, or else a decimal number that
// decimal_form checks before from_chars converts it. The sign is stripped first and applied at the
// end, and copysign carries it onto NaN too. An empty string or a bare sign gives nothing.
std::optional<double> parse_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_word(body, "inf") || equals_word(body, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (equals_word(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  long long magnitude = 0;
  if (!decimal_form(body, magnitude)) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // For example, "1e400" has magnitude 401 and becomes infinity, while "1e-400" has magnitude -399
  // and becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Past the range of a double: an overflow becomes infinity, an underflow zero.
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * value;
}

// Returns the fifth ';'-separated field parsed as a number; for example, "a;b;c;d;12.5;x" gives
// 12.5. With fewer than four ';' there is no fifth field and nothing is returned. An empty fifth
// field fails in parse_float.
std::optional<double> rt_volume_vwap(std::string_view text) {
  std::size_t start = 0;
  for (int piece = 0; piece < 4; ++piece) {
    auto semi = text.find(';', start);
    if (semi == std::string_view::npos) return std::nullopt;
    start = semi + 1;
  }
  auto end = text.find(';', start);
  std::string_view fifth = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return parse_float(fifth);
}

std::optional<l2_types::RtVolumeUpdate> rt_volume_update(const platform::tws::MarketTick& tick) {
  using Kind = platform::tws::MarketTick::Kind;
  // Only two ticks convert. A size tick of type 8 fills the first field, with a missing size
  // counting as 0. A string tick of type 48 fills the second field with rt_volume_vwap's result. A
  // type 48 text that cannot be parsed, and every other tick, gives nothing.
  if (tick.kind == Kind::Size && tick.tick_type == 8) return l2_types::RtVolumeUpdate{tick.size.value_or(0.0), 0.0};
  if (tick.kind == Kind::String && tick.tick_type == 48) {
    if (auto vwap = rt_volume_vwap(tick.text)) return l2_types::RtVolumeUpdate{0.0, *vwap};
  }
  return std::nullopt;
}

}  // namespace vessum::ibkr
