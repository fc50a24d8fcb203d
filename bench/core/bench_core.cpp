// Trading state: folding price updates into a large state, and writing its text snapshot.
#include <benchmark/benchmark.h>

#include <string>

#include "tessiv_core/snapshot.hpp"

using namespace tessiv_core;
using E = BrokerEvent;

namespace {

// Sizes of the benchmark state: orders and positions point at instruments by index, so both counts
// stay at or below kInstruments.
constexpr int kInstruments = 5000;
constexpr int kOrders = 1000;
constexpr int kPositions = 200;

std::string symbol(int i) { return "SYM" + std::to_string(i); }

// Index i gives id "100000+i" and symbol "SYM<i>", so index 7 yields id "100007" and symbol
// "SYM7". The quotes and positions built later rely on this pairing.
std::vector<Instrument> instruments() {
  std::vector<Instrument> list;
  for (int i = 0; i < kInstruments; ++i) {
    Instrument in;
    in.id = std::to_string(100000 + i);
    in.symbol = symbol(i);
    in.description = "Instrument number " + std::to_string(i);
    in.type = "STOCK";
    in.currency = "USD";
    in.precision = 2;
    in.price_increment = 0.01;
    in.lot_size = 1.0;
    in.additional_fields = std::map<std::string, std::string>{{"borrow", "EASY"}};
    list.push_back(std::move(in));
  }
  return list;
}

// Builds a connected state with one account, all instruments, kOrders working orders, kPositions
// positions and one quote per instrument. Every symbol therefore has a price before any timed loop
// starts.
AppState big_state() {
  AppState s;
  s.set_connected(true);
  s.set_status("Connected");
  Account acct{"A1", "ACC-1", true, "MARGIN", std::vector<std::string>{"STOCK"}, "USD"};
  s.apply(E::AccountsUpdated{acct, {acct}});
  s.apply(E::InstrumentsUpdated{instruments()});
  std::vector<Order> orders;
  for (int i = 0; i < kOrders; ++i) {
    Order o;
    o.account = "A1";
    o.order_id = std::to_string(i);
    o.version = 1;
    o.type = "LIMIT";
    o.instrument = symbol(i % kInstruments);
    o.status = "WORKING";
    // Odd indices buy and even ones sell, so the orders split evenly between the two sides.
    o.side = i % 2 ? "BUY" : "SELL";
    o.tif = "DAY";
    o.legs =
        std::vector<OrderLeg>{OrderLeg{o.instrument, "OPENING", 10.0 + i * 0.01, 1.0, 100.0, 0.0, 100.0, std::nullopt}};
    o.order_chain_id = "C" + std::to_string(i);
    o.quantity = 100.0;
    o.limit_price = 10.0 + i * 0.01;
    o.issue_time = "2024-01-02T14:30:00Z";
    orders.push_back(std::move(o));
  }
  s.apply(E::OrdersUpdated{"A1", std::move(orders)});
  std::vector<Position> positions;
  for (int i = 0; i < kPositions; ++i) {
    Position p;
    p.uid = "u" + std::to_string(i);
    p.account_id = "A1";
    // The key's first part is the instrument id of index i, so the positions sit on the first
    // kPositions instruments.
    p.position_key = PositionKey{std::to_string(100000 + i), "PC" + std::to_string(i)};
    p.quantity = 100.0;
    p.cost = 1000.0 + i;
    positions.push_back(std::move(p));
  }
  s.apply(E::PositionsUpdated{"A1", std::move(positions)});
  for (int i = 0; i < kInstruments; ++i) {
    s.apply(E::PriceUpdated{PriceQuote{symbol(i), 10.0, 10.01, 10.005, 1700000000000}});
  }
  return s;
}

// Each iteration folds one quote into a state that already holds a price for every symbol. The
// symbol walks through all 5000 instruments, the bid cycles over 100 steps of 0.01 (10.00 to
// 10.99), there is no mark price, and the timestamp grows by one per iteration.
void BM_ApplyPriceUpdate(benchmark::State& st) {
  AppState s = big_state();
  int i = 0;
  for (auto _ : st) {
    const double px = 10.0 + (i % 100) * 0.01;
    bool changed =
        s.apply(E::PriceUpdated{PriceQuote{symbol(i % kInstruments), px, px + 0.01, std::nullopt, 1700000000000 + i}});
    benchmark::DoNotOptimize(changed);
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ApplyPriceUpdate);

// A fresh state each iteration, so every pass measures the full list going into an empty state.
// Items count instruments, not iterations.
void BM_ApplyInstrumentList(benchmark::State& st) {
  const auto list = instruments();
  for (auto _ : st) {
    AppState s;
    s.apply(E::InstrumentsUpdated{list});
    benchmark::DoNotOptimize(s.instruments().data());
  }
  st.SetItemsProcessed(st.iterations() * kInstruments);
}
BENCHMARK(BM_ApplyInstrumentList)->Unit(benchmark::kMillisecond);

// Only the last snapshot's size is kept; it serves both as the snapshot_bytes counter and as the
// per-iteration byte count.
void BM_SnapshotText(benchmark::State& st) {
  const AppState s = big_state();
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string text = snapshot_text(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  st.counters["snapshot_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_SnapshotText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
