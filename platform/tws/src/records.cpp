// Helpers of the plain records.

#include "platform/tws/records.hpp"

namespace platform::tws {

ContractSpec stock_contract(std::string symbol) {
  ContractSpec c;
  c.symbol = std::move(symbol);
  c.security_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// Codes 2100 through 2199 count as informational; 2200 does not.
bool is_informational(std::int32_t code) { return code >= 2100 && code < 2200; }

bool leaves_market_data_running(std::int32_t code) {
  // On a market-data stream, route treats these codes as warnings and keeps the stream open, where
  // any other non-informational code would end it.
  return is_informational(code) || code == kDepthBookReset || code == 10090 || code == 10091 || code == 10167;
}

std::string security_kind_name(std::string_view code) {
  struct Row {
    std::string_view code, name;
  };
  static constexpr Row rows[] = {
      {"STK", "Stock"},      {"OPT", "Option"},      {"FUT", "Future"},    {"IND", "Index"}, {"FOP", "FuturesOption"},
      {"CASH", "ForexPair"}, {"BAG", "Spread"},      {"WAR", "Warrant"},   {"BOND", "Bond"}, {"CMDTY", "Commodity"},
      {"NEWS", "News"},      {"FUND", "MutualFund"}, {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
  };
  for (const auto& r : rows) {
    if (r.code == code) return std::string(r.name);
  }
  // The lookup is exact and case-sensitive. An unlisted code keeps its text, so "XYZ" becomes
  // Other("XYZ").
  return "Other(\"" + std::string(code) + "\")";
}

}  // namespace platform::tws
