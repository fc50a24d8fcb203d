// The tunnel's cost over loopback: bytes per second echoed through it (TCP -> QUIC stream -> test
// relay -> TCP echo and back) against the same echo reached over plain TCP, as a ratio from one
// run; and the round-trip time of small messages on both paths (p50, p99, and the difference).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "testkit/relay/tunnel_relay.hpp"
#include "testkit/tls/test_ca.hpp"
#include "vessum/tunnel_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A blocking TCP client to a loopback port. It owns its socket and closes it on destruction.
// send_all and receive_exact loop until exactly n bytes have moved, or throw.
class Conn {
 public:
  explicit Conn(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    // Nagle's algorithm is turned off so each 64-byte message leaves at once instead of waiting
    // behind an unacknowledged one, which would inflate the measured round trips.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }
  void send_all(const char* p, std::size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, so it
      // surfaces as the "send failed" exception.
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("send failed");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void receive_exact(char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      // A return of 0 means the peer closed; throwing here keeps the loop from spinning forever on
      // an empty read.
      if (r <= 0) throw std::runtime_error("receive failed");
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  }

 private:
  int fd_;
};

// The echo target, the relay in front of it and a tunnel to the relay, for the whole run.
struct Setup {
  testkit::tls::TestCa ca = testkit::tls::TestCa::make();
  testkit::relay::EchoServer echo{std::chrono::hours(1)};
  // The lambda reads ca and echo. Members are built in declaration order, so both already exist
  // here; moving them below relay would read unconstructed members.
  testkit::relay::TunnelRelay relay{[this] {
    testkit::relay::TunnelRelayOptions o;
    o.cert_file = ca.server().cert.string();
    o.key_file = ca.server().key.string();
    o.services["echo"] = {.port = echo.port()};
    o.lifetime = std::chrono::hours(1);
    return o;
  }()};
  platform::runtime::Runtime rt{2, 1};
  // The receiver half goes to start_tunnel. Both halves live as long as Setup.
  std::pair<platform::runtime::WatchSender<bool>, platform::runtime::WatchReceiver<bool>> stop =
      platform::runtime::make_watch(false);
  std::uint16_t tunnel_port = 0;

  Setup() {
    // Only warnings and above are logged, keeping log output out of the timed loops.
    spdlog::set_level(spdlog::level::warn);
    auto local = vessum::tunnel_client::start_tunnel(
        rt.executor(), {relay.url(), "bench-key", "echo", stop.second, {ca.ca().cert.string()}});
    if (!local) throw std::runtime_error(local.error().message);
    tunnel_port = local->port;
  }
  // A function-local static, so both benchmarks share one setup. The first benchmark to call get()
  // builds it, and it is destroyed at program exit.
  static Setup& get() {
    static Setup s;
    return s;
  }
};

// Echoes `total` bytes through `c` (a writer thread sends while this thread reads back); seconds.
double echo_seconds(Conn& c, const std::string& chunk, std::size_t total) {
  std::vector<char> back(chunk.size());
  const auto start = Clock::now();
  // The reads run while the writer sends. Writing all 16 MiB before reading would fill the socket
  // buffers both ways, and neither side could progress. Both loops run ceil(total / chunk) times,
  // 256 here, so they always agree.
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) c.send_all(chunk.data(), chunk.size());
  });
  // The echoed bytes are overwritten chunk by chunk and never compared.
  for (std::size_t got = 0; got < total; got += chunk.size()) c.receive_exact(back.data(), back.size());
  writer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_EchoThroughputTunnelVsTcp(benchmark::State& state) {
  auto& s = Setup::get();
  Conn tunnel(s.tunnel_port);
  Conn direct(s.echo.port());
  const std::string chunk(64 * 1024, 'x');
  const std::size_t total = 16 * 1024 * 1024;
  double tunnel_s = 0, direct_s = 0;
  // Both connections persist across iterations. Each iteration times the tunnel first, then plain
  // TCP.
  for (auto _ : state) {
    tunnel_s += echo_seconds(tunnel, chunk, total);
    direct_s += echo_seconds(direct, chunk, total);
  }
  const double bytes = static_cast<double>(total) * static_cast<double>(state.iterations());
  // Example: 8 iterations × 16 MiB = 128 MiB; with 2 s total through the tunnel, that gives 64
  // MiB/s.
  state.counters["tunnel_MiB/s"] = bytes / tunnel_s / (1 << 20);
  state.counters["tcp_MiB/s"] = bytes / direct_s / (1 << 20);
  // Both paths moved the same bytes, so the time ratio direct_s / tunnel_s equals the throughput
  // ratio; 0.5 means the tunnel carries half as much per second.
  state.counters["tunnel/tcp"] = direct_s / tunnel_s;
}
// Real time is used because the work happens in other threads and on sockets, which main-thread
// CPU time would miss.
BENCHMARK(BM_EchoThroughputTunnelVsTcp)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

// Takes a copy, so sorting leaves the caller's samples alone. The index is floor(p·(n−1)); with n
// = 5000, p = 0.99 gives 4949 and p = 0.5 gives 2499.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_RoundTrip64BytesTunnelVsTcp(benchmark::State& state) {
  auto& s = Setup::get();
  Conn tunnel(s.tunnel_port);
  Conn direct(s.echo.port());
  std::string msg(64, 'm');
  std::vector<char> back(msg.size());
  std::vector<double> tunnel_us, direct_us;
  // Sends one message and waits for all 64 bytes back, so only one message is ever in flight.
  const auto round = [&](Conn& c) {
    const auto t0 = Clock::now();
    c.send_all(msg.data(), msg.size());
    c.receive_exact(back.data(), back.size());
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    tunnel_us.push_back(round(tunnel));
    direct_us.push_back(round(direct));
  }
  state.counters["tunnel_p50_us"] = percentile(tunnel_us, 0.50);
  state.counters["tunnel_p99_us"] = percentile(tunnel_us, 0.99);
  state.counters["tcp_p50_us"] = percentile(direct_us, 0.50);
  state.counters["tcp_p99_us"] = percentile(direct_us, 0.99);
  // A difference of percentiles, not a percentile of per-pair differences.
  state.counters["added_p50_us"] = percentile(tunnel_us, 0.50) - percentile(direct_us, 0.50);
  state.counters["added_p99_us"] = percentile(tunnel_us, 0.99) - percentile(direct_us, 0.99);
}
// 5000 iterations give 5000 samples per path.
BENCHMARK(BM_RoundTrip64BytesTunnelVsTcp)->Unit(benchmark::kMicrosecond)->Iterations(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
