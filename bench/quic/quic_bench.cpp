// Receiving side of a QUIC connection over loopback: how many 200-byte datagrams one core
// takes per second, and how much CPU the receiving thread spends per megabyte of datagram
// and stream payload. The server runs on a thread of its own.

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/quic/client.hpp"
#include "platform/quic/server.hpp"
#include "testkit/tls/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace quic = platform::quic;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Server and client configs both use this ALPN, so they must agree for the handshake.
constexpr const char* kAlpn = "bench";
constexpr std::size_t kDatagramSize = 200;
// Number of datagrams requested from the server per benchmark iteration.
constexpr std::uint32_t kBatch = 10'000;

// CPU time of the calling thread only. The client runs on the benchmark thread and the server on
// its own, so this measures the receiver alone.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Server on its own thread: a request datagram "d N" gets N datagrams back, "s N" a
// unidirectional stream of N bytes.
class BenchServer {
 public:
  BenchServer() : pki_(testkit::tls::TestCa::make()) {
    quic::ServerConfig config;
    config.cert_file = pki_.server().cert.string();
    config.key_file = pki_.server().key.string();
    config.alpn = kAlpn;
    config.transport.keep_alive = 200ms;
    config.transport.stream_send_buffer = 4 << 20;
    // Port 0 takes an ephemeral port, which port() reads back. A bind failure throws out of the
    // constructor.
    auto server = quic::Server::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, config);
    if (!server) throw std::runtime_error(server.error().message);
    server_ = std::move(*server);
    // serve() is queued before the thread starts running io_, so accepting begins as soon as the
    // thread runs.
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BenchServer() {
    asio::post(io_, [this] { server_.close(); });
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.local_endpoint().port(); }
  const testkit::tls::TestCa& pki() const { return pki_; }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      // Each accepted connection gets its own answer() coroutine. A failed accept ends the accept
      // loop.
      auto conn = co_await server_.accept();
      if (!conn) co_return;
      asio::co_spawn(conn->executor(), answer(*conn), asio::detached);
    }
  }

  static asio::awaitable<void> answer(quic::Connection conn) {
    std::vector<std::uint8_t> payload(kDatagramSize, 0x5a);
    for (;;) {
      auto req = co_await conn.receive_datagram();
      if (!req) co_return;
      std::string text(req->begin(), req->end());
      // The count starts at the third character: "d 10000" yields n = 10000. Any kind other than
      // 'd' is treated as a stream request.
      std::size_t n = std::stoul(text.substr(2));
      if (text[0] == 'd') {
        for (std::size_t i = 0; i < n; ++i)
          if (!co_await conn.send_datagram(payload)) co_return;
      } else {
        auto s = co_await conn.open_uni();
        if (!s) co_return;
        std::vector<std::uint8_t> chunk(256 * 1024, 0x33);
        // Writes 256 KiB chunks, the last one cut to what remains. The 16 MiB request is exactly
        // 64 chunks.
        for (std::size_t sent = 0; sent < n; sent += chunk.size())
          if (!co_await s->write(std::span(chunk.data(), std::min(chunk.size(), n - sent)))) co_return;
        (void)co_await s->finish();
      }
    }
  }

  testkit::tls::TestCa pki_;
  asio::io_context io_;
  quic::Server server_;
  std::thread thread_;
};

// Client side, driven on the benchmark's own thread.
struct BenchClient {
  asio::io_context io;
  quic::Connection conn;

  explicit BenchClient(const BenchServer& server) {
    quic::ClientConfig config;
    config.server_name = "localhost";
    config.alpn = kAlpn;
    config.extra_ca_file = server.pki().ca().cert.string();
    // conn is not yet valid here, so run() schedules this task on io's own executor.
    run([&]() -> asio::awaitable<void> {
      auto c = co_await quic::connect(io.get_executor(), {asio::ip::address_v4::any(), 0},
                                      {asio::ip::make_address("127.0.0.1"), server.port()}, config);
      if (!c) throw std::runtime_error(c.error().message);
      conn = std::move(*c);
    }());
  }

  // Drives io on the calling thread one handler at a time until the task completes, then rethrows
  // any exception it ended with. Once connected, the task runs on the connection's executor.
  void run(asio::awaitable<void> task) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(conn.valid() ? asio::any_io_executor(conn.executor()) : io.get_executor(), std::move(task),
                   [&](std::exception_ptr e) {
                     error = e;
                     done = true;
                   });
    while (!done) io.run_one();
    if (error) std::rethrow_exception(error);
  }

  // Fire and forget: the send result is discarded, and a lost request simply yields no reply.
  asio::awaitable<void> request(char kind, std::size_t n) {
    std::string text = std::string(1, kind) + " " + std::to_string(n);
    (void)co_await conn.send_datagram(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

void BM_DatagramsReceived(benchmark::State& state) {
  BenchServer server;
  BenchClient client(server);
  std::uint64_t received = 0, asked = 0;
  double cpu = 0;
  for (auto _ : state) {
    double cpu_start = thread_cpu_seconds();
    client.run([&]() -> asio::awaitable<void> {
      co_await client.request('d', kBatch);
      // Counts what was requested even when fewer datagrams arrive, so delivered_ratio shows the
      // loss.
      asked += kBatch;
      asio::steady_timer gap(co_await asio::this_coro::executor);
      for (std::uint32_t i = 0; i < kBatch; ++i) {
        // A lost datagram is not resent: stop the batch after a quiet 100 ms.
        if (auto d = co_await client.conn.poll_datagram()) {
          ++received;
          continue;
        }
        gap.expires_after(100ms);
        auto r = co_await (client.conn.receive_datagram() || gap.async_wait(asio::use_awaitable));
        // Index 1 means the timer won. An empty result at index 0 means the receive failed. Either
        // one ends the batch early.
        if (r.index() != 0 || !std::get<0>(r)) break;
        ++received;
      }
    }());
    cpu += thread_cpu_seconds() - cpu_start;
  }
  // Decimal megabytes: 10000 datagrams of 200 bytes are 2 MB.
  double mb = static_cast<double>(received * kDatagramSize) / 1e6;
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.SetBytesProcessed(static_cast<std::int64_t>(received * kDatagramSize));
  state.counters["delivered_ratio"] = asked ? static_cast<double>(received) / asked : 0;
  state.counters["receiver_cpu_ms_per_MB"] = mb > 0 ? cpu * 1e3 / mb : 0;
}
BENCHMARK(BM_DatagramsReceived)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StreamReceived(benchmark::State& state) {
  BenchServer server;
  BenchClient client(server);
  // 16 MiB requested as one stream per iteration.
  const std::size_t total = 16 << 20;
  std::uint64_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    double cpu_start = thread_cpu_seconds();
    client.run([&]() -> asio::awaitable<void> {
      co_await client.request('s', total);
      // Waits for the stream the server opens in answer to the 's' request.
      auto s = co_await client.conn.accept_uni();
      if (!s) throw std::runtime_error(s.error().message);
      std::vector<std::uint8_t> buf(256 * 1024);
      for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) throw std::runtime_error(n.error().message);
        // A zero-byte read marks the end of the stream after the server's finish().
        if (*n == 0) break;
        bytes += *n;
      }
    }());
    cpu += thread_cpu_seconds() - cpu_start;
  }
  double mb = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // CPU milliseconds the receiving thread spent per decimal megabyte of stream payload.
  state.counters["receiver_cpu_ms_per_MB"] = mb > 0 ? cpu * 1e3 / mb : 0;
}
BENCHMARK(BM_StreamReceived)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
