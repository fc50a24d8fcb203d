// TWS market data as feed records: the conversions as tables.
#include "vessum/ibkr_convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

namespace tws = platform::tws;
using vessum::book::DepthUpdate;
// These are the expected sizes when a double size lies beyond the std::int64_t range, infinities
// included.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Side 1 is a bid and any other side an ask; operations 0 to 2 pass through and others become 1.
// Sizes truncate toward zero (12.9 to 12, -3.7 to -3), and NaN gives 0. Anything outside
// std::int64_t clamps: the literal for 2^63 - 1 rounds to 2^63 as a double, so it clamps to kMax.
// The market maker is kept only on level-2 rows.
TEST(IbkrConvert, DepthRowsBecomeDepthUpdates) {
  struct Case {
    tws::DepthRow row;
    DepthUpdate want;
  } cases[] = {
      {{.position = 3, .operation = 0, .side = 1, .price = 10.5, .size = 12.9}, {3, 0, false, 10.5, 12, ""}},
      {{.position = 0, .operation = 2, .side = 0, .price = 10.6, .size = -3.7}, {0, 2, true, 10.6, -3, ""}},
      {{.operation = 1, .side = 2, .size = 1e19}, {0, 1, true, 0.0, kMax, ""}},
      {{.operation = 5, .side = 1, .size = kNaN}, {0, 1, false, 0.0, 0, ""}},
      {{.operation = -1, .side = -1, .size = -1e19}, {0, 1, true, 0.0, kMin, ""}},
      {{.operation = 1, .side = 1, .size = kInf}, {0, 1, false, 0.0, kMax, ""}},
      {{.operation = 1, .side = 1, .size = -kInf}, {0, 1, false, 0.0, kMin, ""}},
      {{.operation = 1, .side = 1, .size = 9223372036854775807.0}, {0, 1, false, 0.0, kMax, ""}},  // = 2^63
      {{.operation = 1, .side = 1, .size = -9223372036854775808.0}, {0, 1, false, 0.0, kMin, ""}},
      // Level-2 rows carry their market maker, which may be empty; a plain row never has one.
      {{.position = 1, .side = 0, .price = 9.99, .size = 300, .level2 = true, .market_maker = "ARCA"},
       {1, 0, true, 9.99, 300, "ARCA"}},
      {{.side = 1, .size = 1, .level2 = true, .market_maker = ""}, {0, 0, false, 0.0, 1, ""}},
      {{.side = 1, .size = 1, .level2 = false, .market_maker = "NSDQ"}, {0, 0, false, 0.0, 1, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vessum::ibkr::depth_update(c.row), c.want)
        << "op " << c.row.operation << " side " << c.row.side << " size " << c.row.size;
  }
}

// Expects the UTC time of day of the tick's epoch seconds, whatever TZ says. Subtracting t %
// 86'400 gives that day's midnight, so adding 12:34:56 in seconds must print "12:34:56". -1 is the
// last second before the epoch, "23:59:59". Size 99.9 truncates to 99, and special conditions are
// dropped.
TEST(IbkrConvert, TradesCarryTheUtcTimeOfDayWhateverTheLocalZone) {
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30: a local conversion would show other digits
  ::tzset();
  struct Case {
    std::int64_t time;
    const char* want;
  } cases[] = {
      {1'700'000'000 - 1'700'000'000 % 86'400 + 12 * 3600 + 34 * 60 + 56, "12:34:56"},
      {1'700'006'400 - 1'700'006'400 % 86'400 + 5, "00:00:05"},
      {86'399, "23:59:59"},
      {0, "00:00:00"},
      {-1, "23:59:59"},
  };
  for (const auto& c : cases) {
    tws::TradeTick tick{.time = c.time, .price = 10.25, .size = 99.9, .exchange = "NYSE", .special_conditions = "T"};
    auto t = vessum::ibkr::trade_update(tick);
    EXPECT_EQ(t, (vessum::l2_types::TradeUpdate{c.want, 10.25, 99, "NYSE"})) << c.time;
  }
  ::unsetenv("TZ");
  ::tzset();
}

// parse_float takes an optional sign, then digits with an optional dot and at least one digit
// overall, then an optional exponent with digits. It also takes inf, infinity or nan in any case,
// and nothing else, not even surrounding spaces. Out-of-range values become an infinity or 0
// rather than failing.
TEST(IbkrConvert, FloatTextsFollowTheStrictGrammar) {
  struct Case {
    const char* text;
    std::optional<double> want;  // NaN stands for "a NaN"
  } cases[] = {
      {"12.47", 12.47},
      {"-1", -1.0},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"2.5e+1", 25.0},
      {"007", 7.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"NaN", kNaN},
      {"-nan", kNaN},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"0.0000e999999999999", 0.0},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"--1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"+", std::nullopt},
      {"1e+", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = vessum::ibkr::parse_float(c.text);
    // NaN never equals itself, so a NaN want is checked with std::isnan, and other values with
    // EXPECT_DOUBLE_EQ.
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << '"' << c.text << '"';
    } else if (std::isnan(*c.want)) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_TRUE(std::isnan(*got)) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
    }
  }
}

// Only a Size tick of type 8 (volume, price 0) or a String tick of type 48 yields a record. For
// type 48 the price is the fifth ';' field, parsed strictly: fewer fields, an empty field or a
// leading space give nothing. Fields after it do not matter, as ";;;;7;;;" shows.
TEST(IbkrConvert, TicksBecomeRtVolumeRecords) {
  using K = tws::MarketTick::Kind;
  using vessum::l2_types::RtVolumeUpdate;
  struct Case {
    tws::MarketTick tick;
    std::optional<RtVolumeUpdate> want;
  } cases[] = {
      {{.kind = K::Size, .tick_type = 8, .size = 800.0}, RtVolumeUpdate{800.0, 0.0}},
      {{.kind = K::Size, .tick_type = 5, .size = 800.0}, std::nullopt},
      {{.kind = K::String, .tick_type = 48, .text = "12.5;100;123;800;12.47;true"}, RtVolumeUpdate{0.0, 12.47}},
      {{.kind = K::String, .tick_type = 48, .text = "12.5;100;123;800;12.47"}, RtVolumeUpdate{0.0, 12.47}},
      {{.kind = K::String, .tick_type = 48, .text = ";;;;7;;;"}, RtVolumeUpdate{0.0, 7.0}},
      {{.kind = K::String, .tick_type = 48, .text = "12.5;100;123;800"}, std::nullopt},
      {{.kind = K::String, .tick_type = 48, .text = "12.5;100;123;800;;true"}, std::nullopt},
      {{.kind = K::String, .tick_type = 48, .text = "12.5;100;123;800; 12.47;true"}, std::nullopt},
      {{.kind = K::String, .tick_type = 77, .text = "12.5;100;123;800;12.47;true"}, std::nullopt},
      {{.kind = K::Price, .tick_type = 8, .price = 1.0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vessum::ibkr::rt_volume_update(c.tick), c.want) << c.tick.tick_type << " " << c.tick.text;
  }
}

}  // namespace
