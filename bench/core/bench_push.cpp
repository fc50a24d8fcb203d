// The DXtrade push road: frame text -> messages -> broker events -> AppState, for the initial
// burst of a large account and for a stream of quote updates. Bytes per second are of push text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tessiv_core/dxtrade/messages.hpp"
#include "tessiv_core/state.hpp"

namespace dx = tessiv_core::dxtrade;

namespace {

// The framework's length prefix; the texts here are ASCII, so bytes are UTF-16 units.
std::string message(const std::string& json) { return std::to_string(json.size()) + "|" + json; }

// The id is numeric, 100000+i, and the symbol "SYM<i>" is the same one the quote frames use.
std::string instrument_json(int i) {
  const std::string n = std::to_string(i);
  return R"({"id":)" + std::to_string(100000 + i) + R"(,"symbol":"SYM)" + n + R"(","description":"Instrument number )" +
         n +
         R"(","type":"STOCK","currency":"USD","precision":2,"priceIncrement":0.01,"lotSize":1,"open":true,"additionalFields":{"borrowStatus":"EASY"}})";
}

// Order id 9000+i on symbol SYM(i % 5000), with 40 of 100 filled on both the order and its single
// leg.
std::string order_json(int i) {
  const std::string n = std::to_string(9000 + i), sym = "SYM" + std::to_string(i % 5000);
  return R"({"orderId":)" + n + R"(,"orderCode":"OC-)" + n + R"(","version":3,"clientOrderId":"c-)" + n +
         R"(","legCount":1,"type":"LIMIT","status":"WORKING","finalStatus":false,"legs":[{"instrument":")" + sym +
         R"(","positionEffect":"OPENING","price":189.5,"legRatio":1,"quantity":100,"filledQuantity":40,"remainingQuantity":60,"averagePrice":189.45}],"orderChainId":)" +
         n +
         R"(,"quantity":100,"limitPrice":189.5,"filledQuantity":40,"remainingQuantity":60,"averagePrice":189.45,"timeInForce":"DAY","instruments":{")" +
         sym +
         R"(":{"id":101}},"createdTime":1765700000000,"modifiedTime":1765700005000,"lastFillTime":1765700003500})";
}

// The initial burst as the platform sends it: tracking id, accounts, figures, instruments in
// frames of 500, then the orders of the account.
std::vector<std::string> initial_burst() {
  std::vector<std::string> frames;
  // This frame is pushed as a literal rather than built with message().
  frames.push_back("36|9b1f6c2e-4d3a-4f5b-8c7d-0e1f2a3b4c5d|30|X|");
  // Two length-prefixed messages share one frame, so the parser must split several messages out of
  // a single frame.
  frames.push_back(
      message(
          R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":4711,"accountCode":"PA-4711","paperMoney":true,"currency":"USD"},"availableAccounts":[{"id":4711,"accountCode":"PA-4711","paperMoney":true,"currency":"USD"}]}})") +
      message(
          R"({"type":"ACCOUNT_METRICS","accountId":4711,"body":{"allMetrics":{"availableFunds":25000.5,"equity":100250.75,"netLiquidation":100250.75}}})"));
  // 5000 instruments in 10 frames of 500 each. Every object but the first of a frame is preceded
  // by a comma.
  for (int start = 0; start < 5000; start += 500) {
    std::string body;
    for (int i = start; i < start + 500; ++i) body += (i == start ? "" : ",") + instrument_json(i);
    frames.push_back(message(R"({"type":"INSTRUMENTS","body":[)" + body + "]}"));
  }
  std::string orders;
  // All 1000 orders go into one ORDERS frame for account 4711.
  for (int i = 0; i < 1000; ++i) orders += (i ? "," : "") + order_json(i);
  frames.push_back(message(R"({"type":"ORDERS","accountId":4711,"body":[)" + orders + "]}"));
  return frames;
}

// 2000 frames of 4 quotes. k = (i*4+j) % 5000 walks the symbols in order, so the 8000 quotes cover
// all 5000 symbols once and the first 3000 a second time. Bid and ask depend on k % 97: k = 100
// gives bid 103.25 and ask 103.27.
std::vector<std::string> quote_frames() {
  std::vector<std::string> frames;
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int j = 0; j < 4; ++j) {
      const int k = (i * 4 + j) % 5000;
      text += message(R"({"type":"QUOTE","body":[{"symbol":"SYM)" + std::to_string(k) + R"(","bid":)" +
                      std::to_string(100 + k % 97) + ".25" + R"(,"ask":)" + std::to_string(100 + k % 97) + ".27" +
                      R"(,"markPrice":100.26,"date":1765700010000}]})");
    }
    frames.push_back(std::move(text));
  }
  return frames;
}

// Sum of frame lengths, which drives the bytes-per-second figures.
std::size_t total_bytes(const std::vector<std::string>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

// The frame is parsed into messages, each message is turned into its broker events, and the events
// are applied in order.
void fold(tessiv_core::AppState& state, const std::string& frame) {
  for (auto& m : dx::parse_atmosphere_frame(frame).messages) {
    for (auto& e : std::move(m).into_broker_events()) state.apply(std::move(e));
  }
}

// Each iteration folds the whole burst into an empty state. If the counts are not 5000 instruments
// and 1000 orders, the run is marked as failed.
void BM_PushInitialBurst(benchmark::State& st) {
  const auto frames = initial_burst();
  for (auto _ : st) {
    tessiv_core::AppState state;
    for (const auto& f : frames) fold(state, f);
    benchmark::DoNotOptimize(state.instruments().size());
    if (state.instruments().size() != 5000 || state.orders().size() != 1000) st.SkipWithError("burst not folded");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * total_bytes(frames)));
}
BENCHMARK(BM_PushInitialBurst)->Unit(benchmark::kMillisecond);

// The burst is folded once, before timing. The same quote frames are then replayed each iteration
// into that one state, so every pass updates prices that already exist.
void BM_PushQuoteStream(benchmark::State& st) {
  tessiv_core::AppState state;
  for (const auto& f : initial_burst()) fold(state, f);
  const auto frames = quote_frames();
  for (auto _ : st) {
    for (const auto& f : frames) fold(state, f);
  }
  benchmark::DoNotOptimize(state.prices().size());
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * total_bytes(frames)));
  // Four quotes per frame, so items are quotes.
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * frames.size() * 4));
}
BENCHMARK(BM_PushQuoteStream)->Unit(benchmark::kMillisecond);

}  // namespace
