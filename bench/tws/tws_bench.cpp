// TWS protocol client: frames decoded per second (market depth, tick-by-tick, open orders) and
// request -> answer round trips through both clients against the test TWS on loopback.

#include <benchmark/benchmark.h>

#include <platform/runtime/runtime.hpp>
#include <platform/tws/async_client.hpp>
#include <platform/tws/client.hpp>
#include <platform/tws/codec.hpp>
#include <testkit/tws/fake_tws.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

namespace tws = platform::tws;
namespace wire = platform::tws::wire;
using testkit::tws::frame;

namespace {

// Builds 1024 payloads. When i % 4 == 0, an 8-field "12" message is built; otherwise a 10-field
// "13" message with a maker name. substr(4) drops the 4-byte length prefix frame() adds, leaving
// the bare payload that decode takes.
std::vector<std::string> depth_payloads() {
  std::vector<std::string> out;
  const char* makers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
  for (int i = 0; i < 1024; ++i) {
    // Example: i = 57 gives price "107.57" and size 100 × (1 + 20) = 2100; i = 5 gives "105.5".
    std::string price = std::to_string(100 + i % 50) + "." + std::to_string(i % 100);
    std::string size = std::to_string(100 * (1 + i % 37));
    auto f = i % 4 == 0 ? testkit::tws::Fields{"12",
                                               "1",
                                               "1073741824",
                                               std::to_string(i % 10),
                                               std::to_string(i % 3),
                                               std::to_string(i % 2),
                                               price,
                                               size}
                        : testkit::tws::Fields{"13",
                                               "1",
                                               "1073741824",
                                               std::to_string(i % 10),
                                               makers[i % 5],
                                               std::to_string(i % 3),
                                               std::to_string(i % 2),
                                               price,
                                               size,
                                               "1"};
    out.push_back(frame(f).substr(4));
  }
  return out;
}

template <typename Payloads>
void decode_all(benchmark::State& state, const Payloads& payloads) {
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // Masking with size − 1 cycles through the payloads but only works for power-of-two sizes
    // (1024, 1024, 64 here); iteration 1025 wraps to index 0.
    const auto& p = payloads[i++ & (payloads.size() - 1)];
    auto d = wire::decode(p);
    benchmark::DoNotOptimize(d);
    // Summed payload sizes feed the bytes-per-second figure.
    bytes += p.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_DecodeDepth(benchmark::State& state) {
  // Static, so the payloads are built once and outside the timed loop.
  static const auto payloads = depth_payloads();
  decode_all(state, payloads);
}
BENCHMARK(BM_DecodeDepth);

void BM_DecodeTickByTick(benchmark::State& state) {
  static const auto payloads = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 1024; ++i) {
      // Every third tick (i % 3 == 0) carries "@ T" as its last field; the others carry an empty
      // one.
      out.push_back(frame({"99", "1073741825", "2", std::to_string(1700000000 + i), std::to_string(100 + i % 7) + ".25",
                           std::to_string(1 + i % 500), std::to_string(i % 4), "NYSE", i % 3 ? "" : "@ T"})
                        .substr(4));
    }
    return out;
  }();
  decode_all(state, payloads);
}
BENCHMARK(BM_DecodeTickByTick);

void BM_DecodeOpenOrder(benchmark::State& state) {
  static const auto payloads = [] {
    std::vector<std::string> out;
    // 64 payloads keeps the count a power of two for decode_all's mask.
    for (int i = 0; i < 64; ++i) {
      out.push_back(frame(testkit::tws::FakeTws::open_order_fields(
                              {.order_id = i, .contract_id = 265598, .symbol = "AAPL", .account = "DU111"}))
                        .substr(4));
    }
    return out;
  }();
  decode_all(state, payloads);
}
BENCHMARK(BM_DecodeOpenOrder);

// Frames cut from a byte stream as it arrives in 64 KiB reads, then decoded.
void BM_CutAndDecodeDepthStream(benchmark::State& state) {
  static const std::string stream = [] {
    std::string s;
    for (const auto& p : depth_payloads()) {
      // A 4-byte big-endian length with only the low two bytes set, so each payload must be under
      // 65536 bytes. For example, 300 bytes becomes 00 00 01 2C.
      std::string len(4, '\0');
      len[2] = static_cast<char>(p.size() >> 8);
      len[3] = static_cast<char>(p.size());
      s += len + p;
    }
    return s;
  }();
  std::int64_t frames = 0;
  for (auto _ : state) {
    // A fresh cutter per iteration, so no partial frame carries into the next pass.
    wire::FrameCutter cut;
    for (std::size_t off = 0; off < stream.size(); off += 65536) {
      // The last slice is the remainder. A frame split across two slices stays buffered until the
      // next feed completes it.
      cut.feed(stream.data() + off, std::min<std::size_t>(65536, stream.size() - off));
      while (auto f = cut.next()) {
        // The inner loop ends on an empty optional (no whole frame buffered). It also ends when
        // the held value tests false.
        if (!*f) break;
        auto d = wire::decode(**f);
        benchmark::DoNotOptimize(d);
        ++frames;
      }
    }
  }
  // The frame count is summed over all iterations, matching state.iterations() passes.
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_CutAndDecodeDepthStream);

// Sorts the caller's vector in place. With n = 5000, it reads indices 2500 and 4950. No counters
// are set when there are no samples.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

testkit::tws::Options search_script() {
  testkit::tws::Options o;
  // Only the pattern "AA" is scripted, which is what both round-trip benchmarks send.
  o.symbol_search["AA"] = {{.contract_id = 265598, .symbol = "AAPL", .description = "APPLE INC"}};
  o.lifetime = std::chrono::seconds(600);
  return o;
}

// One symbol search: request out, answer decoded and handed to the caller's thread.
void BM_BlockingRoundTrip(benchmark::State& state) {
  testkit::tws::FakeTws server(search_script());
  auto client = tws::Client::connect(server.address(), 1);
  if (!client) {
    // Marks the benchmark skipped with the connect error instead of throwing.
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = (*client)->matching_symbols("AA");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  report(state, us);
}
BENCHMARK(BM_BlockingRoundTrip)->Iterations(5000)->UseRealTime();

void BM_AsyncRoundTrip(benchmark::State& state) {
  testkit::tws::FakeTws server(search_script());
  platform::runtime::Runtime rt(2, 2);
  // block_on runs the connect coroutine to completion on this thread.
  auto client = rt.block_on(tws::AsyncClient::connect(rt.executor(), server.address(), 2));
  if (!client) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    // The client is passed as a parameter rather than captured, so it is copied into the coroutine
    // frame and outlives every suspension. Each block_on runs 5000 searches, so the per-request
    // times exclude the block_on handoff.
    auto round = rt.block_on([](std::shared_ptr<tws::AsyncClient> c) -> boost::asio::awaitable<std::vector<double>> {
      std::vector<double> out;
      for (int i = 0; i < 5000; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        // Rebuilt each pass because it is moved into the call.
        std::string pattern = "AA";
        auto r = co_await c->matching_symbols(std::move(pattern));
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(r);
      }
      co_return out;
    }(*client));
    us.insert(us.end(), round.begin(), round.end());
  }
  report(state, us);
}
// One iteration yields the 5000 inner samples.
BENCHMARK(BM_AsyncRoundTrip)->Iterations(1)->UseRealTime();

}  // namespace
