// tessiv-test-tws: the test TWS / IB Gateway as a program, serving an account on 127.0.0.1 until
// Ctrl+C or the end of its duration.
//
//   tessiv-test-tws --data FILE [--port N] [--interval 200ms] [--duration 1h]
//
//   --data FILE       accounts, positions, account summary and contract details (JSON; the form is
//                     shown by testkit/tws/sample-account.json)
//   --port N          the port to listen on (default: any free port)
//   --interval D      how often the synthetic market changes a depth row and prints a trade on every
//                     live request ("200ms", "1s"; default 200ms); any symbol asked gets one
//   --duration D      stop after D ("90s", "30m", "1h"; default 1h)
//
// Orders are answered as TWS does: the open order and "Submitted"; a market order fills at once
// at the symbol's synthetic price and changes the position; a limit order stays open until it is
// cancelled.
//
// Standard output, one line each, flushed:
//   address: 127.0.0.1:<port>     the TWS / Gateway address to enter in the settings
//   account: <first account>
//   ready
//   stopped: SIGINT | SIGTERM | duration
// Exit status 0 after a stop, 2 on a usage error or an unusable data file.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "testkit/program.hpp"
#include "testkit/tws/account_file.hpp"
#include "testkit/tws/fake_tws.hpp"

namespace tp = testkit::program;
namespace tt = testkit::tws;

int main(int argc, char** argv) {
  tp::block_stop_signals();
  CLI::App app{"The test TWS: serves an account and a synthetic market on 127.0.0.1", "tessiv-test-tws"};
  std::string data, interval_text = "200ms", duration_text = "1h";
  std::uint16_t port = 0;
  app.add_option("--data", data, "Accounts, positions, account summary and contracts (JSON)")->required();
  app.add_option("--port", port, "Port on 127.0.0.1 (default: any free port)");
  app.add_option("--interval", interval_text, "How often the synthetic market moves")->capture_default_str();
  app.add_option("--duration", duration_text, "Stop after this long (90s, 30m, 1h)")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;  // help: 0; any usage error: 2
  }
  const auto duration = tp::parse_duration(duration_text);
  const auto interval = tp::parse_duration(interval_text);
  if (!duration || !interval) {
    std::cerr << "tessiv-test-tws: not a duration: " << (duration ? interval_text : duration_text) << "\n";
    return 2;
  }
  tt::Options base;
  base.answer_orders = true;
  base.synthetic_interval = *interval;
  base.port = port;
  // The test TWS counts its life in whole seconds; the program stops itself at the exact time.
  base.lifetime = std::chrono::ceil<std::chrono::seconds>(*duration) + std::chrono::seconds(1);
  auto options = tt::load_account_file(data, std::move(base));
  if (!options) {
    std::cerr << "tessiv-test-tws: --data: " << options.error() << "\n";
    return 2;
  }
  const std::string first_account = options->accounts.substr(0, options->accounts.find(','));
  std::unique_ptr<tt::FakeTws> tws;
  try {
    tws = std::make_unique<tt::FakeTws>(std::move(*options));
  } catch (const std::exception& e) {
    std::cerr << "tessiv-test-tws: cannot serve: " << e.what() << "\n";
    return 1;
  }
  tp::say("tessiv-test-tws: a test TWS on 127.0.0.1 (Ctrl+C stops it)");
  tp::say("address: " + tws->address());
  tp::say("account: " + first_account);
  tp::say("ready");
  const std::string why = tp::wait_for_stop(*duration);
  tws.reset();
  tp::say("stopped: " + why);
  return 0;
}
