#include "tessiv_core/ibkr/summary.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <platform/text/ascii.hpp>

namespace tessiv_core::ibkr {

std::string account_summary_tags_text() {
  std::string out;
  for (auto tag : ACCOUNT_SUMMARY_TAGS) {
    if (!out.empty()) out += ',';
    out += tag;
  }
  return out;
}

namespace {

// The power of ten of the leading significant digit of a decimal number text that from_chars
// accepted (only called for values out of range, which are never zero).
long decimal_magnitude(std::string_view t) {
  const auto e = t.find_first_of("eE");
  long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    const bool neg = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '+' || x.front() == '-')) x.remove_prefix(1);
    for (char c : x) exp = std::min<long>(exp * 10 + (c - '0'), 1'000'000'000L);
    if (neg) exp = -exp;
    t = t.substr(0, e);
  }
  const auto point = t.find('.');
  const std::string_view whole = t.substr(0, point);
  const std::string_view frac = point == std::string_view::npos ? std::string_view{} : t.substr(point + 1);
  const auto lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) return exp + static_cast<long>(whole.size() - lead) - 1;
  const auto first = frac.find_first_not_of('0');
  return exp - static_cast<long>(first == std::string_view::npos ? 0 : first) - 1;
}

}  // namespace

std::optional<double> parse_summary_value(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // Only digits, a point, an exponent, or the letters of inf / infinity / nan: from_chars also
  // takes "nan(...)", hexadecimal never in general format.
  for (char c : body)
    if (!(platform::text::is_ascii_alnum(c) || c == '.' || c == '+' || c == '-')) return std::nullopt;
  if (body.front() == '+' || body.front() == '-') return std::nullopt;  // a second sign
  double v = 0;
  const char* first = body.data();
  const char* last = first + body.size();
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ptr != last) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero.
    v = decimal_magnitude(body) < 0 ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

void SummaryCollector::add(std::string_view account, std::string_view tag, std::string_view value) {
  if (account != account_) return;
  const auto v = parse_summary_value(value);
  if (!v) return;
  values_.insert_or_assign(std::string(tag), *v);
}

std::optional<double> SummaryCollector::get(std::string_view tag) const {
  const auto it = values_.find(tag);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<AccountMetrics> SummaryCollector::metrics() const {
  if (values_.empty()) return std::nullopt;
  AccountMetrics m;
  m.available_funds = get("AvailableFunds");
  m.open_pl = get("UnrealizedPnL");
  m.equity = get("EquityWithLoanValue");
  m.initial_margin = get("InitMarginReq");
  m.maintenance_margin = get("MaintMarginReq");
  m.net_liquidation = get("NetLiquidation");
  m.cash_without_loan = get("TotalCashValue");
  m.stock_buying_power = get("BuyingPower");
  m.day_closed_pl = get("RealizedPnL");
  return m;
}

}  // namespace tessiv_core::ibkr
