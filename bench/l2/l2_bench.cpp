// The market-data road's hot paths: envelope decoding (ours against a generic MessagePack value
// tree), depth rows applied to the book, and one depth tick (aggregate both sides + statistics).

#include "vessum/book.hpp"
#include "vessum/l2_types.hpp"
#include "vessum/metrics.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace vessum;
using nlohmann::json;

namespace {

// A single depth row, MessagePack-encoded through the JSON library.
std::vector<std::uint8_t> depth_payload() {
  json j = {{"seq", 123456}, {"type", "depth"}, {"symbol", "AAPL"}, {"position", 7},     {"operation", 1},
            {"side", "bid"}, {"price", 187.42}, {"size", 300},      {"exchange", "NSDQ"}};
  return json::to_msgpack(j);
}

// 50 rows a side: bids fall from 187.40 by 0.01 per position, asks rise from 187.45.
std::vector<std::uint8_t> snapshot_payload() {
  json bids = json::array(), asks = json::array();
  for (int i = 0; i < 50; ++i) {
    bids.push_back(
        {{"position", i}, {"side", "bid"}, {"price", 187.40 - i * 0.01}, {"size", 100 + i}, {"exchange", "ARCA"}});
    asks.push_back(
        {{"position", i}, {"side", "ask"}, {"price", 187.45 + i * 0.01}, {"size", 200 + i}, {"exchange", "EDGX"}});
  }
  json j = {{"seq", 1}, {"type", "snapshot"}, {"symbol", "AAPL"}, {"bids", bids}, {"asks", asks}};
  return json::to_msgpack(j);
}

// What a developer would otherwise write: a value tree, then the fields read out of it.
l2_types::L2Envelope generic_decode(const std::vector<std::uint8_t>& payload) {
  // The whole payload becomes a value tree first, and fields are then read out of it with at(),
  // which throws on a missing key. Only "exchange" is optional; when it is absent, text() returns
  // an empty string. A type other than depth or snapshot leaves the message kind at its default.
  json j = json::from_msgpack(payload);
  l2_types::L2Envelope env;
  env.seq = j.at("seq").get<std::uint64_t>();
  const auto& type = j.at("type").get_ref<const std::string&>();
  auto text = [&](const json& o, const char* k) { return o.contains(k) ? o.at(k).get<std::string>() : std::string(); };
  if (type == "depth") {
    env.message.kind = l2_types::L2Message::Depth{j.at("symbol").get<std::string>(),
                                                  j.at("position").get<std::int32_t>(),
                                                  j.at("operation").get<std::int32_t>(),
                                                  j.at("side").get<std::string>(),
                                                  j.at("price").get<double>(),
                                                  j.at("size").get<std::int64_t>(),
                                                  text(j, "exchange")};
  } else if (type == "snapshot") {
    l2_types::L2Message::Snapshot s;
    s.symbol = j.at("symbol").get<std::string>();
    for (auto* key : {"bids", "asks"}) {
      // The first letter of the key decides whether rows go to the bids or the asks.
      auto& out = key[0] == 'b' ? s.bids : s.asks;
      for (const auto& r : j.at(key))
        out.push_back({r.at("position").get<std::int32_t>(), r.at("side").get<std::string>(),
                       r.at("price").get<double>(), r.at("size").get<std::int64_t>(), text(r, "exchange")});
    }
    env.message.kind = std::move(s);
  }
  return env;
}

void decode_ours(benchmark::State& st, const std::vector<std::uint8_t>& payload) {
  for (auto _ : st) {
    auto env = l2_types::decode_envelope(payload);
    // A false result from decode_envelope marks the run as failed rather than measuring a failed
    // decode.
    if (!env) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(env);
  }
  st.SetItemsProcessed(st.iterations());
}

void decode_generic(benchmark::State& st, const std::vector<std::uint8_t>& payload) {
  for (auto _ : st) {
    auto env = generic_decode(payload);
    benchmark::DoNotOptimize(env);
  }
  st.SetItemsProcessed(st.iterations());
}

// Each payload is built once per benchmark and fed to both decoders, so the Ours/Generic pairs
// compare like with like.
void BM_DecodeDepth_Ours(benchmark::State& st) { decode_ours(st, depth_payload()); }
void BM_DecodeDepth_Generic(benchmark::State& st) { decode_generic(st, depth_payload()); }
void BM_DecodeSnapshot2x50_Ours(benchmark::State& st) { decode_ours(st, snapshot_payload()); }
void BM_DecodeSnapshot2x50_Generic(benchmark::State& st) { decode_generic(st, snapshot_payload()); }
BENCHMARK(BM_DecodeDepth_Ours);
BENCHMARK(BM_DecodeDepth_Generic);
BENCHMARK(BM_DecodeSnapshot2x50_Ours);
BENCHMARK(BM_DecodeSnapshot2x50_Generic);

// A realistic row stream: 50 positions a side, mostly updates, some inserts, deletes and
// size-0 removals.
std::vector<book::DepthUpdate> row_stream(std::size_t n) {
  // The fixed seed makes the stream identical on every run.
  std::mt19937 rng(42);
  std::vector<book::DepthUpdate> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = rng();
    // r % 10 picks the operation code: 0 to 6 give 1 (70%), 7 and 8 give 0 (20%), and 9 gives 2
    // (10%).
    std::uint8_t op = r % 10 < 7 ? 1 : (r % 10 < 9 ? 0 : 2);
    // About one row in 23 has size 0; the rest have sizes from 100 to 999.
    std::int64_t size = r % 23 == 0 ? 0 : 100 + static_cast<std::int64_t>(r % 900);
    // Bit 8 picks the side, and the bits from 9 up (mod 50) pick the position. Price follows from
    // position: position 3 is ask 100.08 or bid 99.97.
    bool ask = (r >> 8) & 1;
    auto pos = static_cast<std::int32_t>((r >> 9) % 50);
    double price = ask ? 100.05 + pos * 0.01 : 100.0 - pos * 0.01;
    rows.push_back({pos, op, ask, price, size, (r >> 20) & 1 ? "ARCA" : "NSDQ"});
  }
  return rows;
}

// The book is never reset, so it carries the effect of every earlier row. Since 4096 is a power of
// two, the mask makes i wrap from 4095 back to 0.
void BM_ApplyDepthRows(benchmark::State& st) {
  auto rows = row_stream(4096);
  book::L2Book book("AAPL");
  std::size_t i = 0;
  for (auto _ : st) {
    book.apply(rows[i]);
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(book.update_count);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ApplyDepthRows);

// The order-flow statistics of one emitting tick, on the tracker's windows.
struct TickStats {
  // pressure is bid size over ask size; the cum fields are the running imbalance sums; z is set
  // only once the pressure window holds 5 or more values; up and down count best-bid moves in the
  // tick window.
  double pressure, cum5, cum20, cum100;
  std::optional<double> z;
  int up, down;
};

TickStats update_statistics(metrics::MetricsTracker& t, const std::vector<book::AggregatedLevel>& bids,
                            const std::vector<book::AggregatedLevel>& asks, std::optional<double> best_bid) {
  std::int64_t b = 0, a = 0;
  for (auto& l : bids) b += l.total_size;
  for (auto& l : asks) a += l.total_size;
  TickStats s{};
  // Total bid size over total ask size, or 1.0 when there is no ask size: b = 600 and a = 300 give
  // 2.0.
  s.pressure = a > 0 ? double(b) / double(a) : 1.0;
  t.pressure_window.push_back(s.pressure);
  // Keeps only the 20 most recent pressures.
  if (t.pressure_window.size() > 20) t.pressure_window.pop_front();
  const auto n = t.pressure_window.size();
  // A z-score needs at least 5 samples and uses the population deviation. A deviation at or below
  // 1e-9 gives 0 rather than a division by near zero.
  if (n >= 5) {
    double sum = 0;
    t.pressure_window.for_each([&](double v) { sum += v; });
    const double m = sum / double(n);
    double sq = 0;
    t.pressure_window.for_each([&](double v) { sq += (v - m) * (v - m); });
    const double sd = std::sqrt(sq / double(n));
    s.z = sd > 1e-9 ? (s.pressure - m) / sd : 0.0;
  }
  // Imbalance lies in [-1, 1]: b = 600 and a = 300 give 0.333. An empty book skips it to avoid
  // dividing by zero, so the cum values below keep their previous sums.
  if (a + b > 0) {
    const double imb = double(b - a) / double(b + a);
    metrics::push_window(t.imbalance_window_5, t.imbalance_sum_5, 5, imb);
    metrics::push_window(t.imbalance_window_20, t.imbalance_sum_20, 20, imb);
    metrics::push_window(t.imbalance_window_100, t.imbalance_sum_100, 100, imb);
  }
  s.cum5 = t.imbalance_sum_5;
  s.cum20 = t.imbalance_sum_20;
  s.cum100 = t.imbalance_sum_100;
  if (best_bid) {
    // The first best bid is only remembered. Later ones push +1 or -1 when they move by more than
    // 0.00001, and nothing when unchanged. The window is capped at 20.
    if (t.last_best_bid) {
      if (*best_bid > *t.last_best_bid + 0.00001)
        t.tick_window.push_back(1);
      else if (*best_bid < *t.last_best_bid - 0.00001)
        t.tick_window.push_back(-1);
      if (t.tick_window.size() > 20) t.tick_window.pop_front();
    }
    // Without a best bid, the last one is kept for the next comparison.
    t.last_best_bid = best_bid;
  }
  t.tick_window.for_each([&](std::int8_t d) { (d > 0 ? s.up : s.down)++; });
  return s;
}

// Two rows per price level (two exchanges), `rows` per side.
book::L2Book filled_book(std::size_t rows) {
  // Position i sits at a step of (i/2) * 0.01, so two consecutive positions share a price on
  // alternating exchanges. Positions 2 and 3 are bid 99.99 and ask 100.06.
  book::L2Book book("AAPL");
  for (std::size_t i = 0; i < rows; ++i) {
    auto pos = static_cast<std::int32_t>(i);
    double step = double(i / 2) * 0.01;
    book.apply({pos, 0, false, 100.0 - step, 100 + std::int64_t(i % 7), i % 2 ? "ARCA" : "NSDQ"});
    book.apply({pos, 0, true, 100.05 + step, 200 + std::int64_t(i % 5), i % 2 ? "EDGX" : "BATS"});
  }
  return book;
}

void BM_DepthTick(benchmark::State& st) {
  // Argument 0 is the aggregation depth and argument 1 the rows per side. The tracker persists
  // across iterations, so its windows are full after the first few ticks.
  const auto depth = static_cast<std::size_t>(st.range(0));
  auto book = filled_book(static_cast<std::size_t>(st.range(1)));
  metrics::MetricsTracker tracker;
  for (auto _ : st) {
    auto bids = book::L2Book::aggregate(book.bids, depth, true);
    auto asks = book::L2Book::aggregate(book.asks, depth, false);
    auto bb = book.best_bid();
    auto ba = book.best_ask();
    auto stats = update_statistics(tracker, bids, asks, bb);
    benchmark::DoNotOptimize(ba);
    benchmark::DoNotOptimize(stats);
  }
  st.SetItemsProcessed(st.iterations());
}
// The product gives 6 runs: depths 10 and 50, each with 20, 200 and 2000 rows per side.
BENCHMARK(BM_DepthTick)->ArgNames({"depth", "rows_per_side"})->ArgsProduct({{10, 50}, {20, 200, 2000}});

}  // namespace
