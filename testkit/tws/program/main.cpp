// tessiv-test-tws: the test TWS / IB Gateway as a program, serving an account on 127.0.0.1 until
// Ctrl+C or the end of its duration.
//
//   tessiv-test-tws --data FILE [--port N] [--interval 200ms] [--duration 1h] [--deaf-on ID:N]
//
//   --data FILE       accounts, positions, account summary and contract details (JSON; the form is
//                     shown by testkit/tws/sample-account.json)
//   --port N          the port to listen on (default: any free port)
//   --interval D      how often the synthetic market changes a depth row and prints a trade on every
//                     live request ("200ms", "1s"; default 200ms); any symbol asked gets one
//   --duration D      stop after D ("90s", "30m", "1h"; default 1h)
//   --deaf-on ID:N    the connection that sends the N-th request with message id ID (counted over
//                     all connections; "61:2": the second positions request) goes deaf right then,
//                     as after SIGUSR2 but only that one: the request is taken and never answered;
//                     other connections, and later ones, are served. Prints "deaf: 1".
//
// Orders are answered as TWS does: the open order and "Submitted" (with the placing client's id and
// a perm id of their own); a market order fills at once at the symbol's synthetic price (its
// execution, "Filled", its commission report) and changes the position; a limit order stays open
// until it is cancelled. Order ids go on rising across sessions. What clients ask at connect is
// answered (next ids, current time, open orders, account updates, executions, P&L, completed
// orders); a second connection with a client id in use is refused (326); a request that cannot be
// read is refused (320) and serving goes on; an order id at or below one its client id has used
// is refused (103).
//
// SIGUSR1 drops every client connection open at that moment (an orderly close, as a TWS that ends
// its API sessions) and prints "dropped: <n>"; the program goes on listening. SIGUSR2 makes every
// client connection open at that moment deaf, as a TWS that hangs: the connection stays open but
// nothing more is read from it or sent on it (no answers, no market rows); it prints "deaf: <n>"
// and serves new connections as usual. SIGTERM and SIGKILL end the program and with it every
// connection.
//
// Standard output, one line each, flushed:
//   address: 127.0.0.1:<port>     the TWS / Gateway address to enter in the settings
//   account: <first account>
//   ready
//   dropped: <n>                  after each SIGUSR1: how many connections it closed
//   deaf: <n>                     after each SIGUSR2: how many connections went deaf; "deaf: 1"
//                                 when the request of --deaf-on arrives
//   stopped: SIGINT | SIGTERM | duration
// Exit status 0 after a stop, 2 on a usage error or an unusable data file.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testkit/program.hpp"
#include "testkit/tws/account_file.hpp"
#include "testkit/tws/fake_tws.hpp"

namespace tp = testkit::program;
namespace tt = testkit::tws;

namespace {

// The signals that take the link away: SIGUSR1 drops the connections, SIGUSR2 makes them deaf.
sigset_t misbehaviour_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

// "ID:N": a message id and a count from 1, both whole numbers.
std::optional<tt::Options::DeafOn> parse_deaf_on(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto whole = [](std::string_view t, auto& out) {
    const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
  };
  tt::Options::DeafOn d;
  if (!whole(std::string_view(text).substr(0, colon), d.message_id) ||
      !whole(std::string_view(text).substr(colon + 1), d.nth) || d.message_id <= 0 || d.nth == 0) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so only the misbehaver below receives them.
  const sigset_t misbehaviours = misbehaviour_set();
  pthread_sigmask(SIG_BLOCK, &misbehaviours, nullptr);
  tp::Program program("tessiv-test-tws", "The test TWS: serves an account and a synthetic market on 127.0.0.1");
  CLI::App& app = program.cli();
  app.footer(
      "SIGUSR1 drops every client connection open at that moment (an orderly close) and prints\n"
      "\"dropped: <n>\"; the program goes on listening. SIGUSR2 makes every client connection open\n"
      "at that moment deaf (kept open, nothing more read or sent, as a hung TWS) and prints\n"
      "\"deaf: <n>\"; new connections are served as usual. With --deaf-on ID:N the connection that\n"
      "sends the N-th request with message id ID (over all connections) goes deaf that way before\n"
      "answering it, and \"deaf: 1\" is printed. SIGINT and SIGTERM stop it.");
  std::string data, interval_text = "200ms", deaf_on_text;
  std::uint16_t port = 0;
  app.add_option("--data", data, "Accounts, positions, account summary and contracts (JSON)")->required();
  app.add_option("--port", port, "Port on 127.0.0.1 (default: any free port)");
  app.add_option("--interval", interval_text, "How often the synthetic market moves")->capture_default_str();
  app.add_option("--deaf-on", deaf_on_text,
                 "ID:N: go deaf on the connection of the N-th request with message id ID (e.g. 61:2, the second "
                 "positions request)");
  if (auto status = program.parse(argc, argv)) return *status;
  const auto interval = tp::parse_duration(interval_text);
  if (!interval) return program.usage_error("--interval: not a duration: " + interval_text);
  std::optional<tt::Options::DeafOn> deaf_on;
  if (!deaf_on_text.empty()) {
    deaf_on = parse_deaf_on(deaf_on_text);
    if (!deaf_on) return program.usage_error("--deaf-on: not ID:N (a message id and a count from 1): " + deaf_on_text);
  }
  tt::Options base;
  base.answer_orders = true;
  base.answer_pnl = true;
  base.synthetic_interval = *interval;
  base.port = port;
  // The test TWS counts its life in whole seconds; the program stops itself at the exact time.
  base.lifetime = std::chrono::ceil<std::chrono::seconds>(program.duration()) + std::chrono::seconds(1);
  base.deaf_on = deaf_on;
  base.on_deaf = [] { tp::say("deaf: 1"); };
  auto options = tt::load_account_file(data, std::move(base));
  if (!options) return program.usage_error("--data: " + options.error());
  const std::string first_account = options->accounts.substr(0, options->accounts.find(','));
  std::unique_ptr<tt::FakeTws> tws;
  std::atomic<bool> stopping{false};
  std::thread misbehaver;
  return program.serve([&] {
    tws = std::make_unique<tt::FakeTws>(std::move(*options));
    misbehaver = std::thread([&] {
      while (!stopping) {
        timespec tick{0, 100'000'000};
        const int sig = sigtimedwait(&misbehaviours, nullptr, &tick);
        if (sig == SIGUSR1) tp::say("dropped: " + std::to_string(tws->close_connections()));
        if (sig == SIGUSR2) tp::say("deaf: " + std::to_string(tws->go_deaf()));
      }
    });
    return tp::Program::Serving{{"tessiv-test-tws: a test TWS on 127.0.0.1 (Ctrl+C stops it)",
                                 "address: " + tws->address(), "account: " + first_account},
                                [&] {
                                  stopping = true;
                                  misbehaver.join();
                                  tws.reset();
                                }};
  });
}
