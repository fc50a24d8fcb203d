// The order log writing batches of 50 orders (rows per second, WAL on the local disk, one sync
// per batch), the order log fed whole order lists as Interactive Brokers reports them (rows per
// second and the memory the log holds meanwhile), and the broker event pump folding a storm of
// quotes on a large account (events per second and the "state-update" payloads it sends).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tessiv2/combined_state.hpp"
#include "tessiv2/order_logger.hpp"
#include "tessiv2/shell_binding.hpp"
#include "trading/service.hpp"

namespace {

using tessiv_core::BrokerEvent;

std::filesystem::path scratch_dir(const char* what) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tessiv-bench-" + std::string(what) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

tessiv_core::Order order(std::int64_t n) {
  tessiv_core::Order o;
  o.account = "BENCH";
  o.order_id = std::to_string(n);
  o.version = 1;
  o.order_chain_id = "chain-" + std::to_string(n);
  o.instrument = "AAPL";
  o.side = n % 2 ? "BUY" : "SELL";
  o.type = "LIMIT";
  o.status = "WORKING";
  o.final_status = false;
  o.quantity = 100;
  o.limit_price = 187.25;
  o.filled_quantity = 0;
  o.tif = "DAY";
  o.issue_time = "2026-12-14T15:00:00.000Z";
  return o;
}

// Each iteration: a fresh log, 200 batches of 50 orders, then the shutdown and the wait for the
// last row. Rows per second are the figure.
void BM_OrderLogBatchesOf50(benchmark::State& state) {
  const auto dir = scratch_dir("orderlog");
  constexpr int kBatches = 200;
  constexpr int kBatch = 50;
  std::int64_t next = 0;
  for (auto _ : state) {
    auto logger = tessiv2::order_logger::OrderLogger::start(dir / "orders.db");
    if (!logger) {
      state.SkipWithError(logger.error().c_str());
      break;
    }
    for (int b = 0; b < kBatches; ++b) {
      std::vector<tessiv_core::Order> batch;
      batch.reserve(kBatch);
      for (int i = 0; i < kBatch; ++i) batch.push_back(order(next++));
      logger->log_orders("BENCH", batch);
    }
    logger->shutdown();
    logger->wait_finished(std::chrono::minutes(5));
  }
  state.SetItemsProcessed(state.iterations() * kBatches * kBatch);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatches * kBatch), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OrderLogBatchesOf50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The heap in use (every arena, large blocks included).
std::size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Samples the heap in use every millisecond while it lives; the peak above the heap at its start.
class HeapPeak {
 public:
  HeapPeak() : base_(heap_in_use()), peak_(base_) {
    sampler_ = std::thread([this] {
      while (!done_.load()) {
        const std::size_t now = heap_in_use();
        if (now > peak_.load()) peak_.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~HeapPeak() { stop(); }
  std::size_t stop() {
    if (sampler_.joinable()) {
      done_.store(true);
      sampler_.join();
    }
    return peak_.load() > base_ ? peak_.load() - base_ : 0;
  }

 private:
  std::size_t base_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// Each iteration: a fresh log fed 1,000 reports of a 2,000-order list without versions, one order
// changed per report (as the Interactive Brokers adapter reports every order event), then the
// shutdown and the wait for the last row. The figures: rows handed to the log per second (each
// report's every order), and the peak heap the log held above the heap before it started.
void BM_OrderLogWholeListReports(benchmark::State& state) {
  const auto dir = scratch_dir("orderlog-lists");
  constexpr int kReports = 1000;
  constexpr int kOrders = 2000;
  std::vector<tessiv_core::Order> list;
  for (int i = 0; i < kOrders; ++i) {
    auto o = order(i);
    o.version.reset();
    list.push_back(std::move(o));
  }
  double peak_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto reports = list;
    state.ResumeTiming();
    HeapPeak heap;
    {
      auto logger = tessiv2::order_logger::OrderLogger::start(dir / "orders.db");
      if (!logger) {
        state.SkipWithError(logger.error().c_str());
        break;
      }
      for (int r = 0; r < kReports; ++r) {
        auto& changed = reports[static_cast<std::size_t>(r % kOrders)];
        changed.filled_quantity = changed.filled_quantity.value_or(0) + 1;
        logger->log_orders("BENCH", reports);
      }
      logger->shutdown();
      logger->wait_finished(std::chrono::minutes(5));
    }
    peak_mib = std::max(peak_mib, static_cast<double>(heap.stop()) / (1024.0 * 1024.0));
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kReports * kOrders,
                                                benchmark::Counter::kIsRate);
  state.counters["peak MiB"] = benchmark::Counter(peak_mib);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OrderLogWholeListReports)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts what would go to the page.
class CountingApp : public tessiv2::AppHandle {
 public:
  tl::expected<void, std::string> emit(std::string_view, const tessiv2::Json&) override { return {}; }
  tl::expected<void, std::string> emit_json(std::string_view event, std::string payload) override {
    if (event == "state-update") {
      ++state_updates;
      bytes += payload.size();
    }
    return {};
  }
  bool has_window(std::string_view) override { return false; }
  tl::expected<void, std::string> set_title(std::string_view, std::string_view) override { return {}; }
  tl::expected<void, std::string> close_window(std::string_view) override { return {}; }
  std::uint64_t state_updates = 0;
  std::uint64_t bytes = 0;
};

class StormStreamer : public tessiv_core::BrokerStreamer {
 public:
  explicit StormStreamer(tessiv_core::EventReceiver rx) : rx_(std::move(rx)) {}
  tessiv_core::Result<tessiv_core::EventStream> start() && override {
    return tessiv_core::EventStream{std::move(rx_), std::thread()};
  }

 private:
  tessiv_core::EventReceiver rx_;
};

// A 5,000-instrument account with a quote for each, then a storm of 5,000 quote events sent
// by the adapter's thread while the pump runs.
void BM_PumpQuoteStorm(benchmark::State& state) {
  constexpr int kInstruments = 5000;
  constexpr int kStorm = 5000;
  tessiv_core::AppState base;
  {
    tessiv_core::Account acc;
    acc.id = "BENCH";
    base.apply(BrokerEvent::AccountsUpdated{acc, {acc}});
    std::vector<tessiv_core::Instrument> instruments;
    for (int i = 0; i < kInstruments; ++i) {
      tessiv_core::Instrument in;
      in.id = std::to_string(i);
      in.symbol = "SYM" + std::to_string(i);
      in.description = "Instrument number " + std::to_string(i);
      in.type = "STOCK";
      in.precision = 2;
      in.price_increment = 0.01;
      instruments.push_back(std::move(in));
    }
    base.apply(BrokerEvent::InstrumentsUpdated{std::move(instruments)});
    for (int i = 0; i < kInstruments; ++i) {
      tessiv_core::PriceQuote q;
      q.symbol = "SYM" + std::to_string(i);
      q.bid = 100.0 + i;
      q.ask = 100.01 + i;
      base.apply(BrokerEvent::PriceUpdated{q});
    }
  }
  CountingApp app;
  std::uint64_t events = 0;
  std::uint64_t updates = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto shared = std::make_shared<tessiv2::CombinedState>(tessiv2::config::Tessiv2Config{});
    tessiv2::runtime().block_on(
        [](std::shared_ptr<tessiv2::CombinedState> s, tessiv_core::AppState st) -> boost::asio::awaitable<void> {
          auto held = co_await s->app_state.lock();
          *held = std::move(st);
        }(shared, base));
    auto [tx, rx] = tessiv_core::make_event_channel();
    auto streamer = std::make_unique<StormStreamer>(std::move(rx));
    app.state_updates = 0;
    app.bytes = 0;
    std::atomic<bool> stop{false};
    state.ResumeTiming();
    std::thread adapter([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kStorm; ++i) {
        tessiv_core::PriceQuote q;
        q.symbol = "SYM" + std::to_string(i % kInstruments);
        q.bid = 200.0 + i;
        q.last = 200.0 + i;
        tx.send(BrokerEvent::PriceUpdated{q});
      }
    });  // the channel closes when the adapter's sender is gone
    const auto stats = tessiv2::trading::run_event_pump(app, *shared, std::move(streamer), stop);
    adapter.join();
    events += stats.events;
    updates += app.state_updates;
    bytes += app.bytes;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["state-updates/storm"] =
      benchmark::Counter(static_cast<double>(updates) / static_cast<double>(state.iterations()));
  state.counters["MB/update"] =
      benchmark::Counter(updates ? static_cast<double>(bytes) / static_cast<double>(updates) / 1e6 : 0.0);
}
BENCHMARK(BM_PumpQuoteStorm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
