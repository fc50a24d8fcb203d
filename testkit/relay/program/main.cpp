// tessiv-test-relay: the test relay as a program, serving a level-2 feed on 127.0.0.1 until
// Ctrl+C or the end of its duration.
//
//   tessiv-test-relay [--ws ADDR] [--wss ADDR] [--quic ADDR] [--api-key KEY | --api-key-file FILE]
//                     [--script FILE] [--rate N] [--duration 1h]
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
//   --duration D    stop after D ("90s", "30m", "1h"; default 1h)
//
// Standard output, one line each, flushed:
//   ws-url: ws://127.0.0.1:<port>/api/ws/l2     (and wss-url:, quic-url: for those listeners)
//   test-ca: <file>                              when a TLS listener runs (removed at the end)
//   ready
//   stopped: SIGINT | SIGTERM | duration
// Exit status 0 after a stop, 2 on a usage error or an unusable script file.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "testkit/program.hpp"
#include "testkit/relay/quic_relay.hpp"
#include "testkit/relay/script_file.hpp"
#include "testkit/relay/ws_relay.hpp"
#include "testkit/tls/test_ca.hpp"

namespace tp = testkit::program;
namespace tr = testkit::relay;

namespace {

// "8080" or "127.0.0.1:8080": the port; nullopt for anything else (only 127.0.0.1 is served).
std::optional<std::uint16_t> loopback_port(const std::string& addr) {
  std::string port = addr;
  if (const auto colon = addr.rfind(':'); colon != std::string::npos) {
    if (addr.substr(0, colon) != "127.0.0.1") return std::nullopt;
    port = addr.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long n = std::stoul(port);
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  tp::block_stop_signals();
  CLI::App app{"The test relay: serves a level-2 feed on 127.0.0.1", "tessiv-test-relay"};
  std::optional<std::string> ws, wss, quic, api_key, api_key_file, script_file;
  std::string duration_text = "1h";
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
  app.add_option("--duration", duration_text, "Stop after this long (90s, 30m, 1h)")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // help: 0; any usage error: 2
  }

  const auto duration = tp::parse_duration(duration_text);
  if (!duration) {
    std::cerr << "tessiv-test-relay: --duration: not a duration: " << duration_text << "\n";
    return 2;
  }
  if (!ws && !wss && !quic) ws = "0";
  std::optional<std::uint16_t> ws_port, wss_port, quic_port;
  for (auto [flag, addr, port] : {std::tuple{"--ws", &ws, &ws_port}, std::tuple{"--wss", &wss, &wss_port},
                                  std::tuple{"--quic", &quic, &quic_port}}) {
    if (!*addr) continue;
    *port = loopback_port(**addr);
    if (!*port) {
      std::cerr << "tessiv-test-relay: " << flag << ": not a port on 127.0.0.1: " << **addr << "\n";
      return 2;
    }
  }
  if (api_key_file) {
    std::ifstream in(*api_key_file);
    std::string line;
    if (!in || !std::getline(in, line)) {
      std::cerr << "tessiv-test-relay: --api-key-file: cannot read " << *api_key_file << "\n";
      return 2;
    }
    api_key = line;
  }
  if (api_key && api_key->empty()) {
    std::cerr << "tessiv-test-relay: --api-key must not be empty\n";
    return 2;
  }
  tr::Script steps;
  if (script_file) {
    auto loaded = tr::load_script(*script_file);
    if (!loaded) {
      std::cerr << "tessiv-test-relay: --script: " << loaded.error() << "\n";
      return 2;
    }
    steps = std::move(*loaded);
  }
  if (rate > 0) steps.push_back(tr::feed(rate));

  std::optional<testkit::tls::TestCa> ca;
  std::unique_ptr<tr::WsRelay> plain, secure;
  std::unique_ptr<tr::QuicRelay> over_quic;
  try {
    if (wss || quic) ca.emplace(testkit::tls::TestCa::make());
    if (ws) {
      tr::WsRelayOptions o;
      o.later = steps;
      o.required_api_key = api_key;
      o.lifetime = *duration;
      o.port = *ws_port;
      plain = std::make_unique<tr::WsRelay>(std::move(o));
    }
    if (wss) {
      tr::WsRelayOptions o;
      o.later = steps;
      o.required_api_key = api_key;
      o.lifetime = *duration;
      o.port = *wss_port;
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
      o.lifetime = *duration;
      o.port = *quic_port;
      over_quic = std::make_unique<tr::QuicRelay>(std::move(o));
    }
  } catch (const std::exception& e) {
    std::cerr << "tessiv-test-relay: cannot serve: " << e.what() << "\n";
    return 1;
  }
  tp::say("tessiv-test-relay: a test relay on 127.0.0.1 (Ctrl+C stops it)");
  if (plain) tp::say("ws-url: " + plain->url());
  if (secure) tp::say("wss-url: " + secure->url());
  if (over_quic) tp::say("quic-url: " + over_quic->url());
  if (ca) tp::say("test-ca: " + ca->ca().cert.string());
  tp::say("ready");
  const std::string why = tp::wait_for_stop(*duration);
  if (plain) plain->stop();
  if (secure) secure->stop();
  if (over_quic) over_quic->stop();
  tp::say("stopped: " + why);
  return 0;
}
