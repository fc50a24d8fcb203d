// The test relay as a process of its own for the end-to-end market-data benchmark, so that the
// benchmark's CPU time counts only the client side. Usage:
//   bench_l2_relay ws|quic <count> <pause_us> <cert.pem> <key.pem>
// Sends <count> depth envelopes (position i % 50, size i) after the subscription, pausing
// <pause_us> microseconds after each when not 0. Prints its URL, then on each "times" line read
// from standard input the send times so far (steady-clock nanoseconds, one a line) and "end".
// Ends when standard input closes.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <testkit/relay/envelopes.hpp>
#include <testkit/relay/quic_relay.hpp>
#include <testkit/relay/ws_relay.hpp>
#include <testkit/tls/test_ca.hpp>

namespace tr = testkit::relay;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: bench_l2_relay ws|quic <count> <pause_us> <cert.pem> <key.pem>\n";
    return 2;
  }
  const bool quic = std::string(argv[1]) == "quic";
  const long count = std::atol(argv[2]);
  const auto pause = std::chrono::microseconds(std::atol(argv[3]));
  tr::Script steps;
  for (long i = 0; i < count; ++i) {
    steps.push_back(tr::binary(tr::env::encode(tr::env::Depth{.seq = static_cast<std::uint64_t>(i + 1),
                                                              .position = static_cast<std::int32_t>(i % 50),
                                                              .operation = 1,
                                                              .side = i % 2 ? "ask" : "bid",
                                                              .price = 187.42 + (i % 50) * 0.01,
                                                              .size = i + 1,
                                                              .exchange = "NSDQ"})));
    if (pause.count() > 0) steps.push_back(tr::pause(std::chrono::duration_cast<std::chrono::milliseconds>(pause)));
  }
  std::unique_ptr<tr::QuicRelay> q;
  std::unique_ptr<tr::WsRelay> w;
  const tr::Recorder* rec = nullptr;
  const auto lifetime = std::chrono::minutes(10);
  if (quic) {
    tr::Script script{tr::expect(), tr::text(R"({"status":"ok"})"), tr::expect()};
    script.insert(script.end(), steps.begin(), steps.end());
    q = std::make_unique<tr::QuicRelay>(
        tr::QuicRelayOptions{.scripts = {script}, .cert_file = argv[4], .key_file = argv[5], .lifetime = lifetime});
    rec = &q->recorder();
    std::cout << q->url() << std::endl;
  } else {
    tr::Script script{tr::expect()};
    script.insert(script.end(), steps.begin(), steps.end());
    w = std::make_unique<tr::WsRelay>(
        tr::WsRelayOptions{.scripts = {script},
                           .tls = tr::TlsIdentity{testkit::tls::read_file(argv[4]), testkit::tls::read_file(argv[5])},
                           .lifetime = lifetime});
    rec = &w->recorder();
    std::cout << w->url() << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "times") continue;
    for (const auto& t : rec->send_times())
      std::cout << std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() << '\n';
    std::cout << "end" << std::endl;
  }
  return 0;
}
