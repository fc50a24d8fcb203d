// tessiv-test-dxtrade: the test DXtrade platform as a program, serving a simulated account on
// 127.0.0.1 until Ctrl+C or the end of its duration.
//
//   tessiv-test-dxtrade --data FILE (--password TEXT | --password-file FILE) [--user NAME]
//                       [--port N] [--tls] [--duration 1h] [--control FILE] [--record FILE]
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
//   --control FILE    misbehave on command: the program reads FILE every 100 ms (it need not
//                     exist yet) and runs each new complete line (ending in a newline) once, in
//                     order; append lines to it while the program runs. A file that becomes
//                     shorter is read again from its start. The commands:
//                       push-close CODE [REASON]  end every open push stream with a close frame
//                                                 (CODE 1000-4999); 1006 ends it without one
//                       push-drop                 end the push streams' TCP connections, no close frame
//                       push-reset                reset the push streams' TCP connections (RST)
//                       push-refuse on|off        refuse push-stream upgrades with 503 while on
//                       push-mute on|off          push streams send nothing and answer no ping
//                                                 while on; new upgrades go unanswered
//                       stall PATH-PREFIX [DUR]   hold the replies of requests whose path starts
//                                                 with PATH-PREFIX, for DUR or until released; a
//                                                 held request is acted on only when let go
//                       release [PATH-PREFIX]     end those stalls (all without one), let go what
//                                                 they hold
//                     Blank lines and lines starting with # are skipped.
//   --record FILE     append one JSON line per request as it arrives (before any stall holds
//                     it): {"at_ms":<Unix time in ms>,"method":"POST","path":"/api/orders/single",
//                     "query":"...","body":"..."}; the login's body is left out
//
// Standard output, one line each, flushed:
//   base-url: http://127.0.0.1:<port>      the base URL to enter in the broker settings
//   user: <name>
//   test-ca: <file>                         with --tls only
//   ready                                   from here on requests are served
//   control: <line>                         a control line carried out (--control)
//   control refused: <line>: <why>          a control line that was not understood
//   stopped: SIGINT | SIGTERM | duration    at the end
// Orders placed through the platform are kept and pushed as a real platform does: a limit order
// appears as WORKING, a cancel cancels it, a market order fills at the instrument's price and
// changes the position. The data file can also close an instrument's market, leave it unlisted,
// give it a borrow attribute or a slow route, and lock an account (see platform.hpp).
// Exit status 0 after a stop, 2 on a usage error or an unusable data file.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "testkit/dxtrade/platform.hpp"
#include "testkit/program.hpp"
#include "testkit/tls/test_ca.hpp"

namespace tp = testkit::program;
namespace tk = testkit::dxtrade;

namespace {

// Reads the control file every 100 ms and hands each new complete line to the platform.
class ControlFile {
 public:
  ControlFile(std::string path, tk::Platform& platform) : path_(std::move(path)), platform_(platform) {
    thread_ = std::thread([this] { run(); });
  }
  ~ControlFile() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ControlFile(const ControlFile&) = delete;
  ControlFile& operator=(const ControlFile&) = delete;

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done_; })) poll();
  }

  void poll() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() < used_) used_ = 0;  // replaced or truncated: from its start
    for (;;) {
      const auto end = text.find('\n', used_);
      if (end == std::string::npos) break;
      std::string line = text.substr(used_, end - used_);
      used_ = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      if (auto refused = platform_.control(line)) {
        tp::say("control refused: " + line + ": " + *refused);
      } else {
        tp::say("control: " + line);
      }
    }
  }

  std::string path_;
  tk::Platform& platform_;
  std::size_t used_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Appends one JSON line per request to the record file.
class RecordFile {
 public:
  explicit RecordFile(const std::string& path) : out_(path, std::ios::app | std::ios::binary) {}
  bool ok() const { return out_.good(); }
  void write(const tk::RecordedRequest& r) {
    nlohmann::json line = nlohmann::json::object();
    line["at_ms"] = r.received_unix_ms;
    line["method"] = r.method;
    line["path"] = r.path;
    line["query"] = r.query;
    if (r.path != "/api/auth/login") line["body"] = r.body;  // never the password
    std::lock_guard lock(mu_);
    out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ofstream out_;
};

}  // namespace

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
  std::string control, record;
  app.add_option("--control", control,
                 "File of commands, read every 100 ms; each new line is carried out once:\n" + tk::control_help());
  app.add_option("--record", record,
                 "Append one JSON line per request as it arrives (at_ms, method, path, query, body)");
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
  std::unique_ptr<RecordFile> recorder;
  if (!record.empty()) {
    recorder = std::make_unique<RecordFile>(record);
    if (!recorder->ok()) return program.usage_error("--record: cannot write " + record);
    o.on_request = [r = recorder.get()](const tk::RecordedRequest& req) { r->write(req); };
  }
  std::optional<testkit::tls::TestCa> ca;
  std::unique_ptr<tk::Platform> platform;
  std::unique_ptr<ControlFile> controller;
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
    if (!control.empty()) controller = std::make_unique<ControlFile>(control, *platform);
    serving.stop = [&] {
      controller.reset();
      platform->stop();
    };
    return serving;
  });
}
