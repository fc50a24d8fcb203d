/*
 * Produces a repeatable stream of encoded market records for one symbol from a seeded generator.
 * opening gives contract info and, unless level1 is set, a book snapshot. Each next call yields a
 * trade, a repricing of every row or one row's new size. All records share one rising sequence
 * number, and every price comes from mid_ticks_.
 */
#include "testkit/relay/synthetic_feed.hpp"

#include <chrono>
#include <cmath>
#include <ctime>

#include "testkit/relay/envelopes.hpp"

namespace testkit::relay {

namespace {

constexpr const char* kExchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE"};

// A start price from the symbol's letters: the same symbol always opens at the same price.
std::int64_t start_ticks(const std::string& symbol) {
  // Equal symbol bytes always give an equal hash, and h % 48000 puts the start between 2000 and
  // 49999 ticks.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : symbol) h = (h ^ c) * 1099511628211ULL;
  return 2000 + static_cast<std::int64_t>(h % 48000);  // 20.00 .. 500.00
}

std::string clock_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills this local tm instead of a shared one; the result reads like "14:05:09".
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

SyntheticFeed::SyntheticFeed(SyntheticFeedOptions options)
    : opts_(std::move(options)), rng_(opts_.seed), mid_ticks_(start_ticks(opts_.symbol)) {
  for (auto& side : sizes_) {
    // Each row on both sides starts at 100 to 2000 in steps of 100, drawn before any record, so
    // the book depends only on the seed.
    for (auto& s : side) s = 100 * static_cast<std::int64_t>(1 + rng_() % 20);
  }
}

double SyntheticFeed::price_of(int position, bool ask) const {
  // Rows sit one tick off the mid plus one tick per position. With mid 10000, bid row 2 is 9997
  // ticks and ask row 2 is 10003.
  const std::int64_t ticks = ask ? mid_ticks_ + 1 + position : mid_ticks_ - 1 - position;
  return std::round(static_cast<double>(ticks)) * kTick;
}

std::string SyntheticFeed::depth(int position, bool ask) {
  env::Depth d;
  d.seq = ++seq_;
  d.symbol = opts_.symbol;
  d.position = position;
  d.operation = 1;
  d.side = ask ? "ask" : "bid";
  d.price = price_of(position, ask);
  d.size = sizes_[ask ? 1 : 0][position];
  // Asks are offset by three, so the bid and ask rows at one position name different exchanges.
  d.exchange = kExchanges[(position + (ask ? 3 : 0)) % 6];
  return env::encode(d);
}

std::string SyntheticFeed::trade() {
  const bool at_ask = rng_() % 2 == 0;
  env::Trade t;
  t.seq = ++seq_;
  t.symbol = opts_.symbol;
  t.time = clock_text();
  t.price = price_of(0, at_ask);
  t.size = 100 * static_cast<std::int64_t>(1 + rng_() % 10);
  t.exchange = kExchanges[rng_() % 6];
  volume_ += static_cast<double>(t.size);
  notional_ += static_cast<double>(t.size) * t.price;
  return env::encode(t);
}

std::vector<std::string> SyntheticFeed::opening() {
  std::vector<std::string> out;
  env::ContractInfo info;
  info.seq = ++seq_;
  info.symbol = opts_.symbol;
  info.long_name = opts_.symbol + " (synthetic test feed)";
  info.industry = "Test";
  info.category = "Synthetic";
  out.push_back(env::encode(info));
  if (!opts_.level1) {
    env::Snapshot snap;
    snap.seq = ++seq_;
    snap.symbol = opts_.symbol;
    for (int p = 0; p < kRows; ++p) {
      snap.bids.push_back({p, "bid", price_of(p, false), sizes_[0][p], std::string(kExchanges[p % 6])});
      snap.asks.push_back({p, "ask", price_of(p, true), sizes_[1][p], std::string(kExchanges[(p + 3) % 6])});
    }
    out.push_back(env::encode(snap));
  }
  return out;
}

std::string SyntheticFeed::bands() {
  env::Luld b;
  b.seq = ++seq_;
  b.symbol = opts_.symbol;
  b.limit_up = std::round(mid() * 1.05 * 100) / 100;
  b.limit_down = std::round(mid() * 0.95 * 100) / 100;
  return env::encode(b);
}

std::vector<std::string> SyntheticFeed::next() {
  std::vector<std::string> out;
  ++steps_;
  const auto roll = rng_() % 100;
  // Rolls 0 to 19 trade, and a level1 feed always trades because it has no book.
  if (roll < 20 || opts_.level1) {
    out.push_back(trade());
    // steps_ counts every call, so a volume record follows only when a fifth call also trades.
    if (steps_ % 5 == 0) {
      env::RtVolume v;
      v.seq = ++seq_;
      v.symbol = opts_.symbol;
      v.total_volume = volume_;
      v.vwap = volume_ > 0 ? std::round(notional_ / volume_ * 10000) / 10000 : 0;
      out.push_back(env::encode(v));
    }
    return out;
  }
  // Rolls 20 to 24 move the mid. When the mid is at 50 ticks or below, such a roll falls through
  // to a size change instead.
  if (roll < 25 && mid_ticks_ > 50) {
    // The price moves a tick: every row is re-priced.
    mid_ticks_ += rng_() % 2 == 0 ? 1 : -1;
    for (int p = 0; p < kRows; ++p) {
      out.push_back(depth(p, false));
      out.push_back(depth(p, true));
    }
    return out;
  }
  const bool ask = rng_() % 2 == 0;
  const int position = static_cast<int>(rng_() % kRows);
  // Every other roll resizes one random row and sends only that row.
  sizes_[ask ? 1 : 0][position] = 100 * static_cast<std::int64_t>(1 + rng_() % 20);
  out.push_back(depth(position, ask));
  return out;
}

}  // namespace testkit::relay
