// The market-data road end to end: depth envelopes from the test relay (a process of its own)
// through the relay client and the depth task into the shared book, over QUIC and WebSocket
// (both over TLS). Figures: records per second applied to the book when the relay sends back to
// back; and, with the relay pacing one record per millisecond, the CPU share of one core used by
// this process (relay client, depth task, event writing) and the latency from the relay's send
// to the book row and to the "depth-update" that carries it (p50, p99).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <tessiv_core/credential_store.hpp>

#include "tessiv2/combined_state.hpp"
#include "tessiv2/l2_cmds.hpp"
#include "tessiv2/l2_tasks.hpp"
#include "tessiv2/shell_binding.hpp"
#include "testkit/tls/test_ca.hpp"

#ifndef BENCH_L2_RELAY
#error "BENCH_L2_RELAY must name the relay program"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The relay program, with a pipe each way.
class RelayProcess {
 public:
  RelayProcess(const char* transport, std::size_t count, long pause_us, const testkit::tls::TestCa& ca) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    const std::string n = std::to_string(count), p = std::to_string(pause_us);
    const std::string cert = ca.server().cert.string(), key = ca.server().key.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(BENCH_L2_RELAY, BENCH_L2_RELAY, transport, n.c_str(), p.c_str(), cert.c_str(), key.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    url_ = read_line();
  }
  ~RelayProcess() {
    std::fclose(in_);
    std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& url() const { return url_; }
  std::vector<Clock::time_point> send_times() {
    std::fputs("times\n", in_);
    std::fflush(in_);
    std::vector<Clock::time_point> out;
    for (;;) {
      auto line = read_line();
      if (line == "end" || line.empty()) break;
      out.emplace_back(std::chrono::nanoseconds(std::stoll(line)));
    }
    return out;
  }

 private:
  std::string read_line() {
    std::string s;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) s += static_cast<char>(c);
    return s;
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::string url_;
};

// Window services that only note when each "depth-update" went out and what it carried.
class TimingApp : public tessiv2::AppHandle {
 public:
  tl::expected<void, std::string> emit(std::string_view, const tessiv2::Json&) override { return {}; }
  tl::expected<void, std::string> emit_json(std::string_view event, std::string payload) override {
    if (event != "depth-update") return {};
    const auto at = Clock::now();
    const auto k = payload.find("\"update_count\":");
    const auto count = k == std::string::npos ? 0 : std::stoull(payload.substr(k + 15));
    std::lock_guard lk(mu_);
    emitted_.emplace_back(count, at);
    return {};
  }
  bool has_window(std::string_view) override { return false; }
  tl::expected<void, std::string> set_title(std::string_view, std::string_view) override { return {}; }
  tl::expected<void, std::string> close_window(std::string_view) override { return {}; }
  std::vector<std::pair<std::uint64_t, Clock::time_point>> emitted() {
    std::lock_guard lk(mu_);
    return emitted_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> emitted_;
};

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Run {
  std::size_t applied = 0;
  double seconds = 0;    // first send to the last row seen in the book
  double cpu_share = 0;  // process CPU time / wall time over the run
  std::vector<double> to_book_us, to_event_us;
};

// One feed connect through the market-data service. `watch_rows`: a thread samples the book's
// update count continuously to time each row's arrival (it costs CPU, so the CPU run goes without).
Run run(const char* transport, std::size_t count, long pause_us, bool watch_rows) {
  static const auto ca = testkit::tls::TestCa::make();
  RelayProcess relay(transport, count, pause_us, ca);
  tessiv2::config::Tessiv2Config config;
  config.l2.protocol = transport;
  (std::string(transport) == "quic" ? config.l2.quic_url : config.l2.remote) = relay.url();
  auto state = std::make_shared<tessiv2::CombinedState>(std::move(config));
  auto app = std::make_shared<TimingApp>();
  tessiv_core::MemoryCredentialStore store;
  tessiv2::CommandContext ctx{
      state, app, tessiv2::l2_cmds::make_market_data_service({ca.ca().cert.string()}), {}, &store};

  std::vector<Clock::time_point> row_seen(count + 1);
  const double cpu0 = process_cpu_seconds();
  const auto wall0 = Clock::now();
  auto connected = tessiv2::runtime().block_on(tessiv2::l2_cmds::connect_l2_inner(ctx, "SYM"));
  if (!connected) std::abort();

  // Rows are applied in order, so the count tells which rows are in the book.
  std::uint64_t seen = 0;
  auto last_progress = Clock::now();
  while (seen < count && Clock::now() - last_progress < (seen == 0 ? 20s : 3s)) {
    std::uint64_t now_count = seen;
    if (auto book = state->l2_book.try_lock()) now_count = (*book)->update_count;
    if (now_count > seen) {
      const auto t = Clock::now();
      for (auto i = seen + 1; i <= std::min<std::uint64_t>(now_count, count); ++i) row_seen[i] = t;
      seen = now_count;
      last_progress = t;
    }
    if (!watch_rows) std::this_thread::sleep_for(1ms);
  }
  const auto wall1 = Clock::now();
  const double cpu1 = process_cpu_seconds();
  const auto sends = relay.send_times();
  tessiv2::runtime().block_on(tessiv2::l2_cmds::disconnect_l2_inner(*state));

  Run r;
  r.applied = seen;
  if (!sends.empty() && seen > 0)
    r.seconds = std::chrono::duration<double>(row_seen[std::min<std::uint64_t>(seen, count)] - sends.front()).count();
  r.cpu_share = (cpu1 - cpu0) / std::chrono::duration<double>(wall1 - wall0).count();
  const auto events = app->emitted();
  for (std::size_t i = 1; i <= seen && i <= sends.size(); ++i) {
    if (watch_rows)
      r.to_book_us.push_back(std::chrono::duration<double, std::micro>(row_seen[i] - sends[i - 1]).count());
    auto e = std::find_if(events.begin(), events.end(), [&](const auto& ev) { return ev.first >= i; });
    if (e != events.end())
      r.to_event_us.push_back(std::chrono::duration<double, std::micro>(e->second - sends[i - 1]).count());
  }
  return r;
}

void BM_EndToEndThroughput(benchmark::State& state, const char* transport) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Run r;
  for (auto _ : state) {
    r = run(transport, count, 0, false);
    state.SetIterationTime(r.seconds > 0 ? r.seconds : 1e-9);
  }
  state.counters["records_per_s"] = r.seconds > 0 ? static_cast<double>(r.applied) / r.seconds : 0;
  state.counters["applied"] = static_cast<double>(r.applied);
}

void BM_EndToEndPaced(benchmark::State& state, const char* transport) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Run cpu, lat;
  for (auto _ : state) {
    cpu = run(transport, count, 1000, false);
    lat = run(transport, count, 1000, true);
    state.SetIterationTime(cpu.seconds > 0 ? cpu.seconds : 1e-9);
  }
  state.counters["cpu_share_of_core"] = cpu.cpu_share;
  state.counters["records_per_s"] = cpu.seconds > 0 ? static_cast<double>(cpu.applied) / cpu.seconds : 0;
  state.counters["book_p50_us"] = percentile(lat.to_book_us, 0.50);
  state.counters["book_p99_us"] = percentile(lat.to_book_us, 0.99);
  state.counters["event_p50_us"] = percentile(cpu.to_event_us, 0.50);
  state.counters["event_p99_us"] = percentile(cpu.to_event_us, 0.99);
  state.counters["applied"] = static_cast<double>(lat.applied);
}

// An emitting tick's own work on a 20-level book: aggregation of both sides to 10 levels, the
// statistics and the payload text. (A tick with nothing changed only reads an atomic flag.)
void BM_EmittingTick(benchmark::State& state) {
  vessum::book::L2Book book("SYM");
  for (int i = 0; i < 20; ++i) {
    book.apply({i, 0, false, 187.40 - i * 0.01, 100 + i, i % 2 ? "ARCA" : "NSDQ"});
    book.apply({i, 0, true, 187.45 + i * 0.01, 200 + i, i % 2 ? "EDGX" : "NSDQ"});
  }
  vessum::metrics::MetricsTracker tracker;
  std::size_t bytes = 0;
  for (auto _ : state) {
    tessiv2::l2_tasks::DepthUpdatePayload p;
    p.bids = vessum::book::L2Book::aggregate(book.bids, 10, true);
    p.asks = vessum::book::L2Book::aggregate(book.asks, 10, false);
    p.best_bid = book.best_bid();
    p.best_ask = book.best_ask();
    p.spread = *p.best_ask - *p.best_bid;
    p.update_count = book.update_count;
    p.stats = tessiv2::l2_tasks::update_metrics(tracker, p.bids, p.asks, p.best_bid);
    auto text = tessiv2::l2_tasks::to_json(p);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_EmittingTick);
BENCHMARK_CAPTURE(BM_EndToEndThroughput, quic, "quic")
    ->Arg(200000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndToEndThroughput, websocket, "ws")
    ->Arg(200000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndToEndPaced, quic, "quic")
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndToEndPaced, websocket, "ws")
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
