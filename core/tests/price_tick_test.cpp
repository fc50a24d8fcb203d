// Order prices on the tick: what a price offset in binary floating point leaves behind is gone,
// and halves go up as the trader reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tessiv_core/types/price_tick.hpp>

using tessiv_core::round_to_tick;

TEST(PriceTick, RoundsToTheCentFromOneUpAndToTheTenThousandthBelow) {
  struct Row {
    double price;
    double want;
  };
  const Row rows[] = {
      {188.57000000000002, 188.57},  // a bid plus an offset
      {188.52 + 0.05, 188.57},
      {188.51 + 0.07, 188.58},  // noise below the value as well
      {0.1 + 0.2, 0.3},
      {188.57, 188.57},
      {150.0, 150.0},
      {1.0, 1.0},
      {188.564999, 188.56},
      {188.565, 188.57},  // halves away from zero, as they read
      {1.005, 1.01},      // binary 1.00499999999999989...
      {2.675, 2.68},
      {9.995, 10.0},   // carried over the nines and the point
      {99.999, 100.0},
      {0.12345, 0.1235},
      {0.12344, 0.1234},
      {0.5, 0.5},
      {0.99994, 0.9999},
      {0.99995, 1.0},
      {0.00005, 0.0001},
      {0.00004, 0.0},
      {1e16, 1e16},
      {123456789.125, 123456789.13},
  };
  for (const auto& r : rows) EXPECT_EQ(round_to_tick(r.price), r.want) << std::hexfloat << r.price;
}

TEST(PriceTick, WhatIsNoPriceIsLeftAsItIs) {
  EXPECT_EQ(round_to_tick(0.0), 0.0);
  EXPECT_EQ(round_to_tick(-1.234), -1.234);
  EXPECT_EQ(round_to_tick(-0.00001), -0.00001);
  EXPECT_TRUE(std::isnan(round_to_tick(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(round_to_tick(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(round_to_tick(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
}
