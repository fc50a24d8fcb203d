// tessiv-test-dxtrade: the test DXtrade platform as a program, serving a simulated account on
// 127.0.0.1 until Ctrl+C or the end of its duration.
//
//   tessiv-test-dxtrade --data FILE (--password TEXT | --password-file FILE) [--user NAME]
//                       [--port N] [--tls] [--duration 1h]
//
//   --data FILE       accounts, positions, orders and instruments (JSON; the form is shown by
//                     testkit/dxtrade/sample-account.json)
//   --user NAME       the login's user name (default "trader")
//   --password TEXT   the login's password (never printed)
//   --password-file F the login's password as the first line of a file (kept out of the process
//                     list); one of the two is required
//   --port N          the port to listen on (default: any free port)
//   --tls             serve https:// and wss:// with a throw-away test CA (its certificate file is
//                     printed; it is removed when the program ends); default plain http:// and
//                     ws://, which the application allows for 127.0.0.1 only
//   --duration D      stop after D ("90s", "30m", "1h"; default 1h)
//
// Standard output, one line each, flushed:
//   base-url: http://127.0.0.1:<port>      the base URL to enter in the broker settings
//   user: <name>
//   test-ca: <file>                         with --tls only
//   ready                                   from here on requests are served
//   stopped: SIGINT | SIGTERM | duration    at the end
// Orders placed through the platform are kept and pushed as a real platform does: a limit order
// appears as WORKING, a cancel cancels it, a market order fills at the instrument's price and
// changes the position. The data file can also close an instrument's market, leave it unlisted,
// give it a borrow attribute or a slow route, and lock an account (see platform.hpp).
// Exit status 0 after a stop, 2 on a usage error or an unusable data file.
#include <CLI/CLI.hpp>
#include <memory>
#include <optional>

#include "testkit/dxtrade/platform.hpp"
#include "testkit/program.hpp"
#include "testkit/tls/test_ca.hpp"

namespace tp = testkit::program;
namespace tk = testkit::dxtrade;

int main(int argc, char** argv) {
  tp::Program program("tessiv-test-dxtrade", "The test DXtrade platform: serves a simulated account on 127.0.0.1");
  CLI::App& app = program.cli();
  std::string data, user = "trader", password, password_file;
  std::uint16_t port = 0;
  bool tls = false;
  app.add_option("--data", data, "Accounts, positions, orders and instruments (JSON)")->required();
  app.add_option("--user", user, "User name of the login")->capture_default_str();
  auto* by_text = app.add_option("--password", password, "Password of the login (never printed)");
  auto* by_file = app.add_option("--password-file", password_file, "File whose first line is the password");
  by_text->excludes(by_file);
  app.add_option("--port", port, "Port on 127.0.0.1 (default: any free port)");
  app.add_flag("--tls", tls, "Serve https:// and wss:// with a throw-away test CA");
  if (auto status = program.parse(argc, argv)) return *status;

  if (!password_file.empty()) {
    auto line = tp::first_line(password_file);
    if (!line) return program.usage_error("--password-file: cannot read " + password_file);
    password = std::move(*line);
  } else if (by_text->count() == 0) {
    return program.usage_error("--password or --password-file is required");
  }
  if (password.empty() || user.empty()) return program.usage_error("--user and --password must not be empty");
  auto market = tk::load_market(data);
  if (!market) return program.usage_error("--data: " + market.error());

  tk::PlatformOptions o;
  o.username = user;
  o.password = password;
  o.market = std::move(*market);
  o.tls = tls;
  o.port = port;
  o.lifetime = program.duration();
  std::optional<testkit::tls::TestCa> ca;
  std::unique_ptr<tk::Platform> platform;
  return program.serve([&] {
    if (tls) {
      ca.emplace(testkit::tls::TestCa::make());
      platform = std::make_unique<tk::Platform>(std::move(o), *ca);
    } else {
      platform = std::make_unique<tk::Platform>(std::move(o));
    }
    tp::Program::Serving serving{{"tessiv-test-dxtrade: a test DXtrade platform on 127.0.0.1 (Ctrl+C stops it)",
                                  "base-url: " + platform->base_url(), "user: " + user},
                                 [&] { platform->stop(); }};
    if (ca) serving.lines.push_back("test-ca: " + ca->ca().cert.string());
    return serving;
  });
}
