#pragma once
// A made-up but plausible market for one symbol, as relay envelopes: a ten-row book on each side
// around a price taken from the symbol, then a stream of depth changes, trades and running volume
// in which the price wanders a tick at a time. Deterministic for a given symbol and seed.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace testkit::relay {

struct SyntheticFeedOptions {
  std::string symbol;
  bool level1 = false;  // no depth records (the client asked for level 1 only)
  std::uint64_t seed = 1;
};

class SyntheticFeed {
 public:
  explicit SyntheticFeed(SyntheticFeedOptions options);

  // The envelopes that open the feed: company data and the book (unless level 1).
  std::vector<std::string> opening();
  // The limit bands around the current price (sent once the client asks for them).
  std::string bands();
  // The envelopes of one step of the market: usually one, a price move re-prices the whole book.
  std::vector<std::string> next();

  double mid() const { return mid_ticks_ * kTick; }

  static constexpr int kRows = 10;
  static constexpr double kTick = 0.01;

 private:
  std::string depth(int position, bool ask);
  std::string trade();
  double price_of(int position, bool ask) const;

  SyntheticFeedOptions opts_;
  std::mt19937_64 rng_;
  std::uint64_t seq_ = 0;
  std::int64_t mid_ticks_;  // the middle of the spread, in ticks (best bid one below, best ask one above)
  std::int64_t sizes_[2][kRows] = {};
  double volume_ = 0;
  double notional_ = 0;
  std::uint64_t steps_ = 0;
};

}  // namespace testkit::relay
