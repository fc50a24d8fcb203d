// A test relay for the market-data end-to-end test: plain WebSocket on 127.0.0.1, one scripted
// connection that takes the subscription and then sends a small book of MSFT. Prints its URL on
// the first line of standard output and ends when standard input closes (or after 5 minutes).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <testkit/relay/envelopes.hpp>
#include <testkit/relay/ws_relay.hpp>

namespace tr = testkit::relay;
namespace env = testkit::relay::env;

int main() {
  tr::Script script{tr::expect()};
  struct Row {
    int position;
    const char* side;
    double price;
    long size;
  } rows[] = {{0, "bid", 410.25, 300}, {1, "bid", 410.2, 500}, {0, "ask", 410.3, 200}, {1, "ask", 410.35, 400}};
  std::uint64_t seq = 1;
  for (const auto& r : rows)
    script.push_back(
        tr::binary(env::encode(env::Depth{seq++, "MSFT", r.position, 0, r.side, r.price, r.size, "NSDQ"})));
  tr::WsRelay relay({.scripts = {script}, .lifetime = std::chrono::minutes(5)});
  std::cout << relay.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  relay.stop();
  return 0;
}
