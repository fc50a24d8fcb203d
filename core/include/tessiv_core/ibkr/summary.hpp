// The account summary of one account, read from TWS's summary items into AccountMetrics.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessiv_core/types/account.hpp"

namespace tessiv_core::ibkr {

// The tags asked for, in this order; "$LEDGER:ALL" adds the ledger tags of every currency
// (among them "UnrealizedPnL" and "RealizedPnL").
inline constexpr std::array<std::string_view, 30> ACCOUNT_SUMMARY_TAGS = {"AccountType",
                                                                          "NetLiquidation",
                                                                          "TotalCashValue",
                                                                          "SettledCash",
                                                                          "AccruedCash",
                                                                          "BuyingPower",
                                                                          "EquityWithLoanValue",
                                                                          "PreviousEquityWithLoanValue",
                                                                          "GrossPositionValue",
                                                                          "RegTEquity",
                                                                          "RegTMargin",
                                                                          "SMA",
                                                                          "InitMarginReq",
                                                                          "MaintMarginReq",
                                                                          "AvailableFunds",
                                                                          "ExcessLiquidity",
                                                                          "Cushion",
                                                                          "FullInitMarginReq",
                                                                          "FullMaintMarginReq",
                                                                          "FullAvailableFunds",
                                                                          "FullExcessLiquidity",
                                                                          "LookAheadNextChange",
                                                                          "LookAheadInitMarginReq",
                                                                          "LookAheadMaintMarginReq",
                                                                          "LookAheadAvailableFunds",
                                                                          "LookAheadExcessLiquidity",
                                                                          "HighestSeverity",
                                                                          "DayTradesRemaining",
                                                                          "Leverage",
                                                                          "$LEDGER:ALL"};

// The account group asked for.
inline constexpr std::string_view ACCOUNT_SUMMARY_GROUP = "All";

// The tags joined by "," as they go on the wire.
std::string account_summary_tags_text();

// A summary value: the whole text read as a decimal floating-point number (optional sign,
// point and exponent) or inf / infinity / nan in any letter case. Blanks, an empty text and
// anything else do not read.
std::optional<double> parse_summary_value(std::string_view text);

// Collects the numeric summary values of one account; the last value of a tag wins whatever
// its currency.
class SummaryCollector {
 public:
  explicit SummaryCollector(std::string account) : account_(std::move(account)) {}

  // Items of other accounts and values that are not numbers are skipped.
  void add(std::string_view account, std::string_view tag, std::string_view value);

  bool empty() const { return values_.empty(); }
  // Nothing when no value was collected.
  std::optional<AccountMetrics> metrics() const;

 private:
  std::optional<double> get(std::string_view tag) const;
  std::string account_;
  std::map<std::string, double, std::less<>> values_;
};

}  // namespace tessiv_core::ibkr
