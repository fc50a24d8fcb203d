// The relay transports side by side on the loopback, in one run: envelopes per second from the
// test relay to the client's depth channel (QUIC datagrams against WebSocket binary messages, both
// over TLS), and the latency from the relay's send to the record on the depth channel (p50, p99)
// with the relay sending one envelope per millisecond.

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "testkit/relay/envelopes.hpp"
#include "testkit/relay/quic_relay.hpp"
#include "testkit/relay/ws_relay.hpp"
#include "testkit/tls/test_ca.hpp"
#include "vessum/link_mark.hpp"
#include "vessum/quic_client.hpp"
#include "vessum/ws_client.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace {

namespace tr = testkit::relay;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Quic and QuicStreams both run the QUIC relay and the QUIC client. They differ only in how each
// envelope is sent: as a binary datagram, or as a length-prefixed frame on a unidirectional
// stream.
enum class Transport { Quic, QuicStreams, WebSocket };

// Filled by run(). received counts distinct envelope indices, and latency_us holds one value per
// index that was both sent and received, in index order.
struct Outcome {
  std::size_t sent = 0;
  std::size_t received = 0;
  double seconds = 0;  // first send to last record
  std::vector<double> latency_us;
};

// `count` depth envelopes whose size field carries their index, sent back to back or one per
// `pace`; each record's arrival is matched with the relay's send time of the same index.
Outcome run(Transport transport, std::size_t count, std::chrono::milliseconds pace) {
  // Function-local static, so every run in the process shares one test CA and its server
  // certificate.
  static const auto ca = testkit::tls::TestCa::make();
  tr::Script steps;
  for (std::size_t i = 0; i < count; ++i) {
    auto envelope = tr::env::encode(tr::env::Depth{.seq = i + 1,
                                                   .position = static_cast<std::int32_t>(i % 50),
                                                   .operation = 1,
                                                   .side = i % 2 ? "ask" : "bid",
                                                   .price = 187.42,
                                                   .size = static_cast<std::int64_t>(i),
                                                   .exchange = "NSDQ"});
    // Datagrams, or one length-prefixed frame per unidirectional stream.
    steps.push_back(transport == Transport::QuicStreams ? tr::frame(std::move(envelope))
                                                        : tr::binary(std::move(envelope)));
    // The pause follows every envelope, the last one included. A zero pace leaves the envelopes
    // back to back.
    if (pace.count() > 0) steps.push_back(tr::pause(pace));
  }
  platform::runtime::Runtime rt(2, 2);
  // stop_rx goes to the client subscription. stop_tx is signalled only after all measurements are
  // taken.
  auto [stop_tx, stop_rx] = platform::runtime::make_watch(false);
  const vessum::RelayTls tls{ca.ca().cert.string()};

  std::optional<tr::QuicRelay> quic;
  std::optional<tr::WsRelay> ws;
  std::optional<vessum::FeedChannels> feed;
  const tr::Recorder* rec = nullptr;
  if (transport != Transport::WebSocket) {
    // Before the envelopes, the QUIC relay's script expects two client messages with a status
    // reply between them. The WebSocket script below expects only one.
    tr::Script script{tr::expect(), tr::text(R"({"status":"ok"})"), tr::expect()};
    script.insert(script.end(), steps.begin(), steps.end());
    tr::QuicRelayOptions o;
    o.scripts = {script};
    o.cert_file = ca.server().cert.string();
    o.key_file = ca.server().key.string();
    quic.emplace(std::move(o));
    // Points into the optional relay, so it stays valid until quic is destroyed when run()
    // returns.
    rec = &quic->recorder();
    feed = std::move(
        vessum::quic_client::subscribe(rt.executor(), {quic->url(), "SYM", std::nullopt, false, false, stop_rx, tls})
            ->channels);
  } else {
    tr::Script script{tr::expect()};
    script.insert(script.end(), steps.begin(), steps.end());
    ws.emplace(tr::WsRelayOptions{
        .scripts = {script},
        .tls = tr::TlsIdentity{testkit::tls::read_file(ca.server().cert), testkit::tls::read_file(ca.server().key)}});
    rec = &ws->recorder();
    feed = std::move(
        vessum::ws_client::subscribe(rt.executor(), {ws->url(), "SYM", std::nullopt, false, false, stop_rx, tls})
            ->channels);
  }

  // Indexed by the envelope's size field, which run() set to its index. The optional marks whether
  // that index has already arrived.
  std::vector<std::optional<Clock::time_point>> arrived(count);
  Outcome out;
  Clock::time_point last{};
  // Datagrams may be lost: stop once nothing arrived for a while.
  while (out.received < count) {
    // The first wait is long enough to cover connecting and subscribing. After that, 2 s with no
    // record ends the loop, so lost envelopes cannot make it wait forever.
    auto d = feed->depth.receive_for(out.received == 0 ? 20s : 2s);
    if (!d) break;
    if (vessum::book::is_link_mark(*d)) continue;  // the connection's marks carry no record
    const auto now = Clock::now();
    const auto i = static_cast<std::size_t>(d->size);
    // Out-of-range or repeated indices are ignored, so duplicates neither inflate received nor
    // move last.
    if (i < count && !arrived[i]) {
      arrived[i] = now;
      ++out.received;
      last = now;
    }
  }
  const auto sends = rec->send_times();
  out.sent = sends.size();
  // Spans the relay's first send to the last accepted record. It stays 0 when nothing arrived, and
  // the callers then substitute a tiny time.
  if (!sends.empty() && out.received > 0) out.seconds = std::chrono::duration<double>(last - sends.front()).count();
  // Pairs send time i with arrival i, so only indices present in both lists yield a latency.
  for (std::size_t i = 0; i < count && i < sends.size(); ++i) {
    if (arrived[i]) out.latency_us.push_back(std::chrono::duration<double, std::micro>(*arrived[i] - sends[i]).count());
  }
  stop_tx.send(true);
  return out;
}

// Nearest-rank percentile on a sorted copy, index floor(p·n) clamped to the last element. For
// example, 2000 samples at p = 0.99 give index 1980, and one sample gives index 0 for any p.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_RelayThroughput(benchmark::State& state, Transport transport) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Outcome o;
  for (auto _ : state) {
    o = run(transport, count, 0ms);
    // Manual time makes the reported time the measured span rather than setup and teardown. 1e-9
    // keeps it positive when no record arrived.
    state.SetIterationTime(o.seconds > 0 ? o.seconds : 1e-9);
  }
  state.counters["envelopes_per_s"] = o.seconds > 0 ? static_cast<double>(o.received) / o.seconds : 0;
  state.counters["received"] = static_cast<double>(o.received);
  // Clamped at zero in case received ever exceeds sent.
  state.counters["lost"] = static_cast<double>(o.sent - std::min(o.sent, o.received));
  state.counters["p50_us"] = percentile(o.latency_us, 0.50);
  state.counters["p99_us"] = percentile(o.latency_us, 0.99);
}

void BM_RelayLatency(benchmark::State& state, Transport transport) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Outcome o;
  for (auto _ : state) {
    o = run(transport, count, 1ms);
    state.SetIterationTime(o.seconds > 0 ? o.seconds : 1e-9);
  }
  state.counters["p50_us"] = percentile(o.latency_us, 0.50);
  state.counters["p99_us"] = percentile(o.latency_us, 0.99);
  state.counters["received"] = static_cast<double>(o.received);
  state.counters["lost"] = static_cast<double>(o.sent - std::min(o.sent, o.received));
}

}  // namespace

// One iteration of 20000 envelopes per transport. The reported time is first send to last record,
// and o holds that single run's figures.
BENCHMARK_CAPTURE(BM_RelayThroughput, quic_datagrams, Transport::Quic)
    ->Arg(20000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayThroughput, quic_stream_frames, Transport::QuicStreams)
    ->Arg(20000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayThroughput, websocket, Transport::WebSocket)
    ->Arg(20000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// 2000 envelopes at one per millisecond, so about 2 s of sending per transport.
BENCHMARK_CAPTURE(BM_RelayLatency, quic_datagrams, Transport::Quic)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayLatency, websocket, Transport::WebSocket)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
