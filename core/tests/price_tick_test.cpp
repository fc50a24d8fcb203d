// Order prices on the tick: what a price offset in binary floating point leaves behind is gone,
// halves go up as the trader reads them, and no positive price goes out as 0. The table of cases is
// the page's too (ui/tests/prices.test.js), so both round alike.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>
#include <tessiv_core/types/price_tick.hpp>

#include "test_paths.hpp"

using tessiv_core::below_smallest_tick;
using tessiv_core::round_to_tick;

namespace {

nlohmann::json shared_cases() {
  std::ifstream in(std::string(TESSIV_TEST_DATA_DIR) + "/price_ticks.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str()).at("cases");
}

}  // namespace

TEST(PriceTick, TheSharedTableOfCases) {
  const auto cases = shared_cases();
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const double price = c.at("price").get<double>();
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(round_to_tick(price), c.at("tick").get<double>());
    if (c.contains("refused")) {
      EXPECT_EQ(below_smallest_tick(price), c.at("refused").get<std::string>());
    } else {
      EXPECT_EQ(below_smallest_tick(price), std::nullopt);
    }
  }
}

TEST(PriceTick, SumsWithBinaryNoise) {
  EXPECT_EQ(round_to_tick(188.52 + 0.05), 188.57);
  EXPECT_EQ(round_to_tick(188.51 + 0.07), 188.58);  // noise below the value as well
  EXPECT_EQ(round_to_tick(0.1 + 0.2), 0.3);
}

TEST(PriceTick, WhatIsNoPriceIsLeftAsItIs) {
  EXPECT_EQ(round_to_tick(0.0), 0.0);
  EXPECT_EQ(round_to_tick(-1.234), -1.234);
  EXPECT_EQ(round_to_tick(-0.00001), -0.00001);
  EXPECT_TRUE(std::isnan(round_to_tick(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(round_to_tick(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(round_to_tick(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
  for (double p : {0.0, -0.00004, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(below_smallest_tick(p), std::nullopt) << p;
}
