// tessiv-test-relay: the test relay as a program, serving a level-2 feed on 127.0.0.1 until
// Ctrl+C or the end of its duration.
//
//   tessiv-test-relay [--ws ADDR] [--wss ADDR] [--quic ADDR] [--api-key KEY | --api-key-file FILE]
//                     [--script FILE] [--rate N] [--tunnel-service NAME=HOST:PORT ...] [--tunnel ADDR]
//                     [--duration 1h]
//
//   --ws ADDR       plain WebSocket listener (ADDR: a port, or 127.0.0.1:PORT; 0 = any free port);
//                   the default when no listener is named is --ws 0
//   --wss ADDR      WebSocket over TLS with a throw-away test CA
//   --quic ADDR     QUIC (ALPN "orvane-l2") with a throw-away test CA
//   --api-key KEY   the key clients must present (WebSocket: query api_key; QUIC: the auth line);
//                   without it any key is accepted. Never printed.
//   --api-key-file F  the key as the first line of a file (kept out of the process list)
//   --script FILE   steps every connection runs first (JSON; see testkit/relay/script_file.hpp
//                   and testkit/relay/sample-script.json)
//   --rate N        then a synthetic feed of whatever symbol the client subscribes to: N records a
//                   second (depth changes, trades, running volume; default 20; 0 = none)
//   --tunnel-service NAME=HOST:PORT
//                   (repeatable) a service of the QUIC tunnel (ALPN "orvane-tunnel"): its streams are
//                   joined to the TCP address HOST:PORT (HOST an IP address or "localhost"), e.g.
//                   ibkr=127.0.0.1:4002 for a TWS; the tunnel checks the same key as the feed
//   --tunnel ADDR   the tunnel's listener (default any free port); needs a --tunnel-service
//   --duration D    stop after D ("90s", "30m", "1h"; default 1h)
//
// Standard output, one line each, flushed:
//   ws-url: ws://127.0.0.1:<port>/api/ws/l2     (and wss-url:, quic-url: for those listeners)
//   tunnel-url: quic://127.0.0.1:<port>          with a tunnel service: the tunnel's URL to enter
//   tunnel-service: NAME=HOST:PORT               one line a service
//   test-ca: <file>                              when a TLS listener runs (removed at the end)
//   ready
//   opened: <name>                               after each SIGUSR1: the "hold" step of the script
//                                                whose gate it opened ("opened: none" when no
//                                                gate was left closed)
//   stopped: SIGINT | SIGTERM | duration
// Limit bands of the synthetic feed are sent once the client asks for them ("subscribe_luld").
// Exit status 0 after a stop, 1 when it cannot serve, 2 on a usage error or an unusable script file.
#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "testkit/program.hpp"
#include "testkit/relay/quic_relay.hpp"
#include "testkit/relay/script_file.hpp"
#include "testkit/relay/tunnel_relay.hpp"
#include "testkit/relay/ws_relay.hpp"
#include "testkit/tls/test_ca.hpp"

namespace tp = testkit::program;
namespace tr = testkit::relay;

namespace {

std::optional<std::uint16_t> port_number(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long n = std::stoul(text);
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// "8080" or "127.0.0.1:8080": the port; nullopt for anything else (only 127.0.0.1 is served).
std::optional<std::uint16_t> loopback_port(const std::string& addr) {
  std::string port = addr;
  if (const auto colon = addr.rfind(':'); colon != std::string::npos) {
    if (addr.substr(0, colon) != "127.0.0.1") return std::nullopt;
    port = addr.substr(colon + 1);
  }
  return port_number(port);
}

// "NAME=HOST:PORT" (HOST an IPv4 address, [IPv6] or "localhost"; PORT not 0).
std::optional<std::pair<std::string, tr::TunnelService>> tunnel_service(const std::string& text) {
  const auto eq = text.find('=');
  const auto colon = text.rfind(':');
  if (eq == std::string::npos || eq == 0 || colon == std::string::npos || colon < eq) return std::nullopt;
  std::string host = text.substr(eq + 1, colon - eq - 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  const auto port = port_number(text.substr(colon + 1));
  if (ec || !port || *port == 0) return std::nullopt;
  tr::TunnelService service;
  service.host = host;
  service.port = *port;
  return std::pair{text.substr(0, eq), service};
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so only the gate opener below receives it.
  sigset_t opening;
  sigemptyset(&opening);
  sigaddset(&opening, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &opening, nullptr);
  tp::Program program("tessiv-test-relay", "The test relay: serves a level-2 feed on 127.0.0.1");
  CLI::App& app = program.cli();
  app.footer(
      "A script's \"hold\" steps wait for their gate: each SIGUSR1 opens the next gate still closed, in\n"
      "the order of the steps, and prints \"opened: <name>\" (\"opened: none\" when none was left).");
  std::optional<std::string> ws, wss, quic, tunnel, api_key, api_key_file, script_file;
  std::vector<std::string> service_texts;
  int rate = 20;
  app.add_option("--ws", ws, "Plain WebSocket listener: PORT or 127.0.0.1:PORT (0: any free port)");
  app.add_option("--wss", wss, "WebSocket over TLS listener, with a throw-away test CA");
  app.add_option("--quic", quic, "QUIC listener (ALPN orvane-l2), with a throw-away test CA");
  auto* key_text = app.add_option("--api-key", api_key, "The key clients must present (never printed)");
  app.add_option("--api-key-file", api_key_file, "File whose first line is the key")->excludes(key_text);
  app.add_option("--script", script_file, "Steps every connection runs first (JSON)");
  app.add_option("--rate", rate, "Synthetic records a second of the subscribed symbol (0: none)")
      ->capture_default_str()
      ->check(CLI::Range(0, 100000));
  app.add_option("--tunnel-service", service_texts,
                 "A service of the QUIC tunnel (ALPN orvane-tunnel), NAME=HOST:PORT, e.g. ibkr=127.0.0.1:4002")
      ->allow_extra_args(false);
  app.add_option("--tunnel", tunnel, "The tunnel's listener: PORT or 127.0.0.1:PORT (default: any free port)");
  if (auto status = program.parse(argc, argv)) return *status;

  std::map<std::string, tr::TunnelService> services;
  for (const auto& text : service_texts) {
    auto service = tunnel_service(text);
    if (!service) return program.usage_error("--tunnel-service: not NAME=HOST:PORT: " + text);
    if (!services.insert(std::move(*service)).second) {
      return program.usage_error("--tunnel-service: a service named twice: " + text);
    }
  }
  if (tunnel && services.empty()) return program.usage_error("--tunnel needs a --tunnel-service");
  if (!ws && !wss && !quic && services.empty()) ws = "0";
  if (services.size() > 0 && !tunnel) tunnel = "0";
  std::optional<std::uint16_t> ws_port, wss_port, quic_port, tunnel_port;
  for (auto [flag, addr, port] :
       {std::tuple{"--ws", &ws, &ws_port}, std::tuple{"--wss", &wss, &wss_port},
        std::tuple{"--quic", &quic, &quic_port}, std::tuple{"--tunnel", &tunnel, &tunnel_port}}) {
    if (!*addr) continue;
    *port = loopback_port(**addr);
    if (!*port) return program.usage_error(std::string(flag) + ": not a port on 127.0.0.1: " + **addr);
  }
  if (api_key_file) {
    api_key = tp::first_line(*api_key_file);
    if (!api_key) return program.usage_error("--api-key-file: cannot read " + *api_key_file);
  }
  if (api_key && api_key->empty()) return program.usage_error("--api-key must not be empty");
  tr::Script steps;
  tr::Gates gates;
  if (script_file) {
    auto loaded = tr::load_script(*script_file, &gates);
    if (!loaded) return program.usage_error("--script: " + loaded.error());
    steps = std::move(*loaded);
  }
  if (rate > 0) steps.push_back(tr::feed(rate));

  std::optional<testkit::tls::TestCa> ca;
  std::unique_ptr<tr::WsRelay> plain, secure;
  std::unique_ptr<tr::QuicRelay> over_quic;
  std::unique_ptr<tr::TunnelRelay> tunnel_relay;
  std::atomic<bool> stopping{false};
  std::thread opener;
  return program.serve([&] {
    if (wss || quic || tunnel) ca.emplace(testkit::tls::TestCa::make());
    const auto ws_options = [&](std::uint16_t port) {
      tr::WsRelayOptions o;
      o.later = steps;
      o.required_api_key = api_key;
      o.lifetime = program.duration();
      o.port = port;
      return o;
    };
    if (ws) plain = std::make_unique<tr::WsRelay>(ws_options(*ws_port));
    if (wss) {
      tr::WsRelayOptions o = ws_options(*wss_port);
      o.tls = tr::TlsIdentity{testkit::tls::read_file(ca->server().cert), testkit::tls::read_file(ca->server().key)};
      secure = std::make_unique<tr::WsRelay>(std::move(o));
    }
    if (quic) {
      tr::QuicRelayOptions o;
      o.later = steps;
      o.later.insert(o.later.begin(), tr::auth());
      o.required_api_key = api_key;
      o.cert_file = ca->server().cert.string();
      o.key_file = ca->server().key.string();
      o.lifetime = program.duration();
      o.port = *quic_port;
      over_quic = std::make_unique<tr::QuicRelay>(std::move(o));
    }
    if (tunnel) {
      tr::TunnelRelayOptions o;
      o.cert_file = ca->server().cert.string();
      o.key_file = ca->server().key.string();
      o.api_key = api_key;
      o.services = services;
      o.lifetime = program.duration();
      o.port = *tunnel_port;
      tunnel_relay = std::make_unique<tr::TunnelRelay>(std::move(o));
    }
    // Started once the listeners stand, so whatever else happens the stop below joins it.
    opener = std::thread([&] {
      std::size_t next = 0;
      while (!stopping) {
        timespec tick{0, 100'000'000};
        if (sigtimedwait(&opening, nullptr, &tick) != SIGUSR1) continue;
        if (next == gates.size()) {
          tp::say("opened: none");
          continue;
        }
        gates[next].open->store(true);
        tp::say("opened: " + gates[next++].name);
      }
    });
    tp::Program::Serving serving;
    serving.lines.push_back("tessiv-test-relay: a test relay on 127.0.0.1 (Ctrl+C stops it)");
    if (plain) serving.lines.push_back("ws-url: " + plain->url());
    if (secure) serving.lines.push_back("wss-url: " + secure->url());
    if (over_quic) serving.lines.push_back("quic-url: " + over_quic->url());
    if (tunnel_relay) {
      serving.lines.push_back("tunnel-url: " + tunnel_relay->url());
      for (const auto& [name, service] : services) {
        const bool v6 = service.host.find(':') != std::string::npos;
        const std::string host = v6 ? "[" + service.host + "]" : service.host;
        serving.lines.push_back("tunnel-service: " + name + "=" + host + ":" + std::to_string(service.port));
      }
    }
    if (ca) serving.lines.push_back("test-ca: " + ca->ca().cert.string());
    serving.stop = [&] {
      stopping = true;
      opener.join();
      if (plain) plain->stop();
      if (secure) secure->stop();
      if (over_quic) over_quic->stop();
      if (tunnel_relay) tunnel_relay->stop();
    };
    return serving;
  });
}
