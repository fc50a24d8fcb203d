/*
 * Tests of the order book. They cover L2Book::aggregate turning one side's rows into price levels,
 * bucket_key rounding prices into buckets, and apply keeping both sides and the update count. They
 * also cover the metrics tracker's rolling windows. Most tests are case tables traced by name or
 * index. Each expected level gives price, total size and its exchanges with their sizes.
 */
#include "vessum/book.hpp"
#include "vessum/link_mark.hpp"
#include "vessum/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vessum::book;
using vessum::metrics::MetricsTracker;
using vessum::metrics::push_window;

namespace {

// Gives the rows positions 0, 1, 2 … in the order listed.
SideMap side(std::vector<BookEntry> rows) {
  SideMap m;
  std::int32_t pos = 0;
  for (auto& r : rows) m.insert_or_assign(pos++, std::move(r));
  return m;
}

// Prices with the same bucket key merge into one level (100.00004 and 99.99996 both have key
// 1000000), while 10.0 and 10.0001 stay apart. Exchanges go largest size first, with ties kept in
// row order. The total wraps, so INT64_MAX + 2 gives INT64_MIN + 1.
TEST(Aggregate, Levels) {
  using Levels = std::vector<AggregatedLevel>;
  std::vector<BookEntry> twelve;
  // Twelve rows at 100 to 111, size 1 each, so a limit of 10 drops two levels.
  for (int i = 0; i < 12; ++i) twelve.push_back({"X", 100.0 + i, 1});
  auto prices = [](const Levels& l) {
    std::vector<double> p;
    for (auto& x : l) p.push_back(x.price);
    return p;
  };
  struct Case {
    const char* name;
    SideMap rows;
    std::size_t max_levels;
    bool descending;
    Levels expected;
  };
  const std::vector<Case> cases = {
      {"empty side", side({}), 10, true, {}},
      {"one bucket across the grid line",
       side({{"A", 100.00004, 5}, {"B", 99.99996, 7}}),
       10,
       true,
       {{100.00004, 12, {{"B", 7}, {"A", 5}}}}},
      {"10.0 and 10.0001 are two levels",
       side({{"A", 10.0, 1}, {"B", 10.0001, 2}}),
       10,
       false,
       {{10.0, 1, {{"A", 1}}}, {10.0001, 2, {{"B", 2}}}}},
      {"exchanges largest first, stable on ties",
       side({{"A", 5, 100}, {"B", 5, 300}, {"C", 5, 200}, {"D", 5, 300}}),
       10,
       true,
       {{5, 900, {{"B", 300}, {"D", 300}, {"C", 200}, {"A", 100}}}}},
      {"max_levels 0", side({{"A", 5, 1}}), 0, true, {}},
      {"total wraps on overflow",
       side({{"A", 1, std::numeric_limits<std::int64_t>::max()}, {"B", 1, 2}}),
       10,
       true,
       {{1,
         std::numeric_limits<std::int64_t>::min() + 1,
         {{"A", std::numeric_limits<std::int64_t>::max()}, {"B", 2}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(L2Book::aggregate(c.rows, c.max_levels, c.descending), c.expected);
  }
  // Descending keeps the ten highest prices (111 down to 102), ascending the ten lowest (100 up to
  // 109).
  auto bids = L2Book::aggregate(side(twelve), 10, true);
  EXPECT_EQ(prices(bids), (std::vector<double>{111, 110, 109, 108, 107, 106, 105, 104, 103, 102}));
  auto asks = L2Book::aggregate(side(twelve), 10, false);
  EXPECT_EQ(prices(asks), (std::vector<double>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
}

TEST(Aggregate, CutAgreesWithFullSort) {
  // The best-N selection must give the first N levels of the whole sorted list, on a side
  // with shared buckets, multi-price buckets and scattered positions.
  SideMap rows;
  for (int i = 0; i < 400; ++i) {
    // As 37 and 150 share no factor, (i*37) % 150 reaches all 150 cent steps. Every third row adds
    // 0.00003, which keeps the bucket key, so some buckets hold two prices.
    double price = 50.0 + ((i * 37) % 150) * 0.01 + (i % 3 == 0 ? 0.00003 : 0.0);
    // Odd rows sit at position i and even rows at 20000+i; every fifth row is exchange B; sizes
    // run 1 to 17.
    rows.insert_or_assign(i % 2 ? i : 20000 + i, {i % 5 ? "A" : "B", price, 1 + (i * 13) % 17});
  }
  for (bool descending : {true, false}) {
    auto all = L2Book::aggregate(rows, 100000, descending);
    ASSERT_EQ(all.size(), 150u);
    // Limits below, at and above the 150 levels; 151 must give all of them.
    for (std::size_t n : {1, 10, 50, 64, 65, 149, 150, 151}) {
      auto cut = L2Book::aggregate(rows, n, descending);
      // min keeps the expected slice inside the full list when n is 151.
      EXPECT_EQ(cut, std::vector<AggregatedLevel>(all.begin(), all.begin() + std::min(n, all.size())))
          << n << (descending ? " desc" : " asc");
    }
  }
}

// The keys show the price times 10000, rounded half away from zero (±0.00005 give ±1). They
// saturate at the int64 limits for ±1e300 and infinity, and NaN gives 0.
TEST(Aggregate, BucketKeys) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {100.00004, 1000000}, {99.99996, 1000000}, {0.00005, 1},      {-0.00005, -1},
      {1e300, max},         {-1e300, min},       {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), max},
  };
  for (auto [price, key] : cases) EXPECT_EQ(bucket_key(price), key) << price;
}

// Update fields here are position, operation (0 insert, 1 update, 2 delete), ask flag, price, size
// and exchange. Each row also gives the expected bid and ask counts after it is applied.
TEST(L2BookTest, BestPricesAndApply) {
  L2Book book("AAPL");
  EXPECT_EQ(book.best_bid(), std::nullopt);
  EXPECT_EQ(book.best_ask(), std::nullopt);
  struct Row {
    DepthUpdate u;
    std::size_t bids, asks;
  };
  const std::vector<Row> rows = {
      {{0, 0, false, 10.0, 100, "A"}, 1, 0}, {{1, 0, false, 10.2, 50, "B"}, 2, 0}, {{0, 0, true, 10.4, 70, "C"}, 2, 1},
      {{0, 1, false, 9.9, 100, "A"}, 2, 1},   // update keeps the position, moves the price
      {{5, 2, false, 0, 0, ""}, 2, 1},        // delete of an absent row still counts
      {{1, 1, false, 10.2, 0, "B"}, 1, 1},    // size 0 removes
      {{9000, 0, true, 10.5, 1, "F"}, 1, 2},  // beyond the dense range
      {{-4, 0, true, 10.6, 1, "G"}, 1, 3},    // negative position
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    book.apply(rows[i].u);
    EXPECT_EQ(book.bids.size(), rows[i].bids);
    EXPECT_EQ(book.asks.size(), rows[i].asks);
    EXPECT_EQ(book.update_count, i + 1);
  }
  // Bid 9.9 remains at position 0 after position 1 was removed. The asks are 10.4, 10.5 and 10.6,
  // and the lowest is best.
  EXPECT_EQ(book.best_bid(), 9.9);
  EXPECT_EQ(book.best_ask(), 10.4);
  ASSERT_NE(book.asks.find(-4), nullptr);
  EXPECT_EQ(book.asks.find(-4)->exchange, "G");
  // A limit of 0 empties the aggregate but not the side.
  EXPECT_TRUE(L2Book::aggregate(book.bids, 0, true).empty());  // best prices still reported
  EXPECT_EQ(book.symbol, "AAPL");

  // A reset empties both sides, far positions included, and counts as one update; rows after
  // it build the book anew.
  book.apply({0, op::reset, false, 0, 0, ""});
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.asks.find(-4), nullptr);
  EXPECT_EQ(book.update_count, rows.size() + 1);
  // Builds the ask side anew while bids stay empty.
  book.apply({3, op::insert, true, 10.7, 2, "H"});
  EXPECT_EQ(book.best_ask(), 10.7);
  EXPECT_EQ(book.best_bid(), std::nullopt);

  // So does a connection mark, whichever consumer hands it on: no row of the old connection
  // survives it (it is no delete of row 0).
  book.apply({0, op::insert, false, 10.6, 5, "I"});
  // Bid I, placed before the loop, must be gone after the first mark. Each pass adds ask J, so
  // both marks are seen clearing a side with a row.
  for (const std::uint8_t mark : {kLinkDown, kLinkUp}) {
    book.apply({3, op::insert, true, 10.8, 2, "J"});
    book.apply(link_mark(mark));
    EXPECT_TRUE(book.bids.empty());
    EXPECT_TRUE(book.asks.empty());
  }
}

// A NaN row stays in the side and counts toward its size, but best_bid and aggregate pass over it.
// With only a NaN ask there is no best ask and no level.
TEST(L2BookTest, RowWithNanPriceIsHarmless) {
  L2Book book("X");
  book.apply({0, 0, false, std::nan(""), 10, "N"});
  book.apply({1, 0, false, 10.0, 5, "A"});
  book.apply({0, 0, true, std::nan(""), 10, "N"});
  EXPECT_EQ(book.best_bid(), 10.0);
  EXPECT_EQ(book.best_ask(), std::nullopt);
  EXPECT_EQ(L2Book::aggregate(book.bids, 10, true), (std::vector<AggregatedLevel>{{10.0, 5, {{"A", 5}}}}));
  EXPECT_TRUE(L2Book::aggregate(book.asks, 10, false).empty());
  book.apply({0, 2, false, 0, 0, ""});  // and it can be deleted like any row
  EXPECT_EQ(book.bids.size(), 1u);
}

// After values 1 to 6 go into a window of 5, it holds 2 to 6 with running sum 20.
TEST(Metrics, PushWindowAndReset) {
  MetricsTracker t;
  for (double v : {1, 2, 3, 4, 5, 6}) push_window(t.imbalance_window_5, t.imbalance_sum_5, 5, v);
  EXPECT_EQ(t.imbalance_window_5.to_vector(), (std::vector<double>{2, 3, 4, 5, 6}));
  EXPECT_EQ(t.imbalance_sum_5, 20.0);
  EXPECT_EQ(t.imbalance_window_5.capacity(), 6u);  // a full window never grows its storage
  for (int i = 0; i < 250; ++i) push_window(t.imbalance_window_100, t.imbalance_sum_100, 100, 0.5);
  EXPECT_EQ(t.imbalance_window_100.size(), 100u);
  // The same bound holds for n = 100: capacity stays at 101 after 250 pushes, and the sum is 100 ×
  // 0.5 = 50.
  EXPECT_EQ(t.imbalance_window_100.capacity(), 101u);
  EXPECT_DOUBLE_EQ(t.imbalance_sum_100, 50.0);
  t.last_best_bid = 10.0;
  t.tick_window.push_back(1);
  t.pressure_window.push_back(2.0);
  // reset clears last_best_bid, every window and both sums.
  t.reset();
  EXPECT_EQ(t.last_best_bid, std::nullopt);
  EXPECT_TRUE(t.imbalance_window_5.empty() && t.imbalance_window_100.empty() && t.tick_window.empty() &&
              t.pressure_window.empty() && t.imbalance_window_20.empty());
  EXPECT_EQ(t.imbalance_sum_5, 0.0);
  EXPECT_EQ(t.imbalance_sum_100, 0.0);
}

}  // namespace
