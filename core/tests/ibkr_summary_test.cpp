// Reading TWS account-summary items into AccountMetrics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tessiv_core/ibkr/summary.hpp>

namespace ib = tessiv_core::ibkr;

// With no spaces and 29 commas, the requested tag list holds 30 tags, from AccountType first to
// $LEDGER:ALL last, sent as one text with the group named All.
TEST(IbkrSummary, TagsOnTheWire) {
  const std::string text = ib::account_summary_tags_text();
  EXPECT_TRUE(text.starts_with("AccountType,NetLiquidation,TotalCashValue,SettledCash,"));
  EXPECT_TRUE(text.ends_with(",HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL"));
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 29);
  EXPECT_EQ(ib::ACCOUNT_SUMMARY_GROUP, "All");
}

TEST(IbkrSummary, ValueTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::string_view text;
    std::optional<double> value;
  };
  // The parser takes an optional sign, digits with a point that may end or start the number, an
  // optional signed exponent, and inf, infinity or nan in any case. Overflow and underflow do not
  // fail: 1e400 gives infinity and 1e-400 gives 0.0. Spaces, hex, digit grouping, underscores, a
  // doubled sign, a lone point, a nan payload and a word cut short give nullopt.
  const Row rows[] = {
      {"100000", 100000.0},
      {"25000.5", 25000.5},
      {"-12.25", -12.25},
      {"+3", 3.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"2.5E-2", 0.025},
      {"1e+2", 100.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"INF", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0.000e-400", 0.0},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"1,000", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"INDIVIDUAL", std::nullopt},
      {"1_0", std::nullopt},
  };
  // On optional<double>, EXPECT_EQ compares the held values with ==, and NaN never equals itself,
  // so NaN results are checked with isnan below instead of through the table.
  for (const auto& r : rows) EXPECT_EQ(ib::parse_summary_value(r.text), r.value) << r.text;
  for (auto t : {"nan", "NaN", "-nan", "NAN"}) {
    const auto v = ib::parse_summary_value(t);
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
}

TEST(IbkrSummary, MetricsOfOneAccount) {
  // Items count only when their account equals DU111 byte for byte: the lower-case du111 item
  // below is dropped, which is why its TotalCashValue of 7 never shows up.
  ib::SummaryCollector c("DU111");
  c.add("DU111", "AccountType", "INDIVIDUAL");
  EXPECT_TRUE(c.empty());  // only non-numeric values: no record
  EXPECT_FALSE(c.metrics());

  c.add("DU111", "NetLiquidation", "100000");
  c.add("DU111", "AvailableFunds", "25000.5");
  c.add("DU222", "BuyingPower", "5");  // another account, even for a tag this one lacks
  c.add("du111", "TotalCashValue", "7");
  // Only tags tied to a metric field fill the record: NetLiquidation and AvailableFunds become
  // net_liquidation and available_funds, and every other field stays absent.
  auto m = c.metrics();
  ASSERT_TRUE(m);
  tessiv_core::AccountMetrics want;
  want.net_liquidation = 100000;
  want.available_funds = 25000.5;
  EXPECT_EQ(*m, want);

  // Every mapped tag; the last value of a tag wins, whatever its currency; SettledCash unused.
  c.add("DU111", "UnrealizedPnL", "10");
  c.add("DU111", "UnrealizedPnL", "11.5");
  // The tag-to-field pairs: UnrealizedPnL to open_pl, RealizedPnL to day_closed_pl,
  // EquityWithLoanValue to equity, the margin requirements to the two margins, TotalCashValue to
  // cash_without_loan and BuyingPower to stock_buying_power.
  c.add("DU111", "RealizedPnL", "-3");
  c.add("DU111", "EquityWithLoanValue", "1");
  c.add("DU111", "InitMarginReq", "2");
  c.add("DU111", "MaintMarginReq", "3");
  c.add("DU111", "TotalCashValue", "4");
  c.add("DU111", "BuyingPower", "5");
  c.add("DU111", "SettledCash", "6");
  // A later non-numeric value does not clear the earlier number, so available_funds keeps 25000.5,
  // the value still held in want.
  c.add("DU111", "AvailableFunds", "not a number");
  m = c.metrics();
  ASSERT_TRUE(m);
  want.open_pl = 11.5;
  want.day_closed_pl = -3;
  want.equity = 1;
  want.initial_margin = 2;
  want.maintenance_margin = 3;
  want.cash_without_loan = 4;
  want.stock_buying_power = 5;
  EXPECT_EQ(*m, want);
  // No tag fills these three fields; SettledCash is received but left unmapped.
  EXPECT_FALSE(m->settled_funds || m->day_net_pl || m->day_open_pl);
}
