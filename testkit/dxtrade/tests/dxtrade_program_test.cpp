// tessiv-test-dxtrade as a process: our DXtrade session logs in over plain http:// on 127.0.0.1,
// trades, sees the platform's pushes, and the program stops on SIGINT and after its duration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tessiv_core/credential_store.hpp"
#include "tessiv_core/dxtrade/session.hpp"
#include "testkit/child.hpp"
#include "testkit/dxtrade/market.hpp"
#include "test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using tessiv_core::BrokerEvent;
using tessiv_core::Order;
using tessiv_core::Position;

// Bounds every wait in these tests (output lines, push events, child exit), so a hung program
// fails a test instead of blocking it.
constexpr auto kStartLimit = 60s;  // generous: only a safety net on a busy machine

// Puts the sample data file and an inline password ahead of the test's own flags; the first test
// later searches the child's output for this same password text.
std::vector<std::string> program_args(std::vector<std::string> extra) {
  std::vector<std::string> args{"--data", TESSIV_DXTRADE_SAMPLE, "--password", "pw-for-test"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// options.credentials points at this object's own store, so a copied Session would still point at
// the original's store.
struct Session {
  tessiv_core::MemoryCredentialStore store;
  tessiv_core::dxtrade::ConnectOptions options;
  tessiv_core::Config config;

  // The short push timings and switch pause keep each connect quick; leaving ca_file empty adds no
  // trust anchor, which the TLS test's untrusting session depends on.
  explicit Session(const std::string& base_url, std::optional<std::string> ca_file = std::nullopt) {
    store.put("tessiv", "username", "trader");
    store.put("tessiv", "password", "pw-for-test");
    options.credentials = &store;
    options.ca_file = std::move(ca_file);
    options.push.collect_read_timeout = 300ms;
    options.push.window_after_accounts = 300ms;
    options.switch_pause = 5ms;
    config.broker.base_url = base_url;
  }
};

// Events until one satisfies `pred` (the stream's own Idle events keep it turning).
template <class E, class Pred>
std::optional<E> wait_event(tessiv_core::EventReceiver& events, Pred pred) {
  // Each recv_timeout waits at most 1s, so the deadline is checked about once a second. An event
  // of another kind, or one that fails pred, is received here and not kept for a later wait.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = events.recv_timeout(1s);
    if (!e) continue;
    if (auto* hit = std::get_if<E>(&e->value); hit && pred(*hit)) return *hit;
  }
  return std::nullopt;
}

// Answers the first order, in list order, with this type, a BUY side and TSLA as its instrument;
// nullptr when there is none.
const Order* order_by_type(const std::vector<Order>& orders, const std::string& type) {
  for (const auto& o : orders) {
    if (o.type == type && o.side == "BUY" && o.instrument == "TSLA") return &o;
  }
  return nullptr;
}

// The first position with that symbol, or nullptr.
const Position* position_of(const std::vector<Position>& positions, const std::string& symbol) {
  for (const auto& p : positions) {
    if (p.symbol == symbol) return &p;
  }
  return nullptr;
}

}  // namespace

// The whole road over plain HTTP: login with the account from the file, a limit order that
// appears WORKING and is cancelled, a market order that fills and moves the position; then Ctrl+C.
TEST(DxtradeProgram, TradesOverPlainHttpAndStopsOnSigint) {
  // A ten-minute duration keeps the child alive for the whole test, so the stop comes from the
  // SIGINT below.
  testkit::Child child(TESSIV_TEST_DXTRADE_PROGRAM, program_args({"--duration", "10m"}));
  // wait_for reads lines in order, so "ready" is looked for only among the lines after the
  // base-url line.
  const auto base_url = child.wait_for("base-url: ", kStartLimit);
  ASSERT_TRUE(base_url);
  EXPECT_TRUE(base_url->starts_with("http://127.0.0.1:")) << *base_url;
  ASSERT_TRUE(child.wait_for("ready", kStartLimit));

  Session s(*base_url);
  auto session = tessiv_core::dxtrade::connect(s.config, s.options);
  ASSERT_TRUE(session) << session.error().to_string();
  // These counts and the account id come from the sample data file.
  EXPECT_EQ(session->state.current_account_id(), std::optional<std::string>("4711"));
  ASSERT_EQ(session->state.positions().size(), 2u);
  ASSERT_EQ(session->state.orders().size(), 1u);
  EXPECT_EQ(session->state.instruments().size(), 4u);
  // start takes the streamer by rvalue, so it is moved out of the session; from here on, events
  // arrive through stream->events.
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream);
  auto& handle = *session->handle;

  // A true result only means the request was accepted; the WORKING status is awaited separately,
  // from the pushed OrdersUpdated events.
  ASSERT_TRUE(handle.place_order("TSLA", "BUY", "LIMIT", 5, 200.0, "DAY", std::nullopt, "1004"));
  auto working = wait_event<BrokerEvent::OrdersUpdated>(stream->events, [](const auto& e) {
    const Order* o = order_by_type(e.orders, "LIMIT");
    return o && o->status == "WORKING";
  });
  ASSERT_TRUE(working);
  // The cancel uses the order chain id as pushed by the platform.
  const std::string chain = *order_by_type(working->orders, "LIMIT")->order_chain_id;
  ASSERT_TRUE(handle.cancel_order("4711", chain));
  // Only a CANCELED status that is also marked final counts, and the second cancel below relies on
  // that final state.
  EXPECT_TRUE(wait_event<BrokerEvent::OrdersUpdated>(stream->events, [](const auto& e) {
    const Order* o = order_by_type(e.orders, "LIMIT");
    return o && o->status == "CANCELED" && o->final_status == true;
  }));
  EXPECT_FALSE(handle.cancel_order("4711", chain)) << "a final order cannot be cancelled again";

  // The fill shows up as a PositionsUpdated event that now lists TSLA, not as a result of this
  // call.
  ASSERT_TRUE(handle.place_order("TSLA", "BUY", "MARKET", 7, std::nullopt, "DAY", std::nullopt, "1004"));
  auto filled = wait_event<BrokerEvent::PositionsUpdated>(
      stream->events, [](const auto& e) { return position_of(e.positions, "TSLA") != nullptr; });
  ASSERT_TRUE(filled);
  // The expected quantity and cost basis follow from this order and the sample file; AAPL keeps
  // 100, so the fill touched only TSLA.
  EXPECT_EQ(position_of(filled->positions, "TSLA")->quantity, 7.0);
  EXPECT_EQ(position_of(filled->positions, "TSLA")->cost_basis, 251.3);
  EXPECT_EQ(position_of(filled->positions, "AAPL")->quantity, 100.0);

  // An unknown symbol must come back as a refusal.
  EXPECT_FALSE(handle.place_order("NOPE", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, std::nullopt));

  child.signal(SIGINT);
  EXPECT_TRUE(child.wait_for("stopped: SIGINT", kStartLimit));
  EXPECT_EQ(child.wait_exit(kStartLimit), std::optional<int>(0));
  // Waits for the feeder thread, which ends once the child's push stream goes away.
  stream->feeder.join();  // the stream ends with the platform
  // Every line the child printed is searched, so the command-line password must never appear in
  // its output.
  for (const auto& line : child.lines()) EXPECT_EQ(line.find("pw-for-test"), std::string::npos) << line;
}

// What a data file can say beyond accounts and prices, as a platform behaves: a closed market
// refuses orders, closes and cancels in it; a locked account refuses the switch; an unlisted
// instrument is found by its symbol only, with its borrow attribute; a slow route answers late.
TEST(DxtradeProgram, ClosedMarketsLockedAccountsUnlistedAndSlowInstruments) {
  // mkstemp replaces the XXXXXX in place, so `path` then names the file it created.
  char path[] = "/tmp/tessiv-dxtrade-market-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Each entry tries one data-file attribute: SHUT closed, SLOW answering after 400 ms, GME
  // unlisted with easyToBorrow, and account 4712 locked. Account 4711 holds a position and an
  // order in SHUT, so a close and a cancel can be tried in the closed market.
  const std::string data = R"({"instruments": [
      {"id": 1, "symbol": "AAPL", "price": 190},
      {"id": 2, "symbol": "SHUT", "price": 10, "open": false},
      {"id": 3, "symbol": "SLOW", "price": 20, "answerDelayMs": 400},
      {"id": 4, "symbol": "GME", "price": 25, "listed": false, "easyToBorrow": true}],
    "accounts": [
      {"id": "4711", "positions": [{"symbol": "SHUT", "quantity": 5, "price": 9}],
       "orders": [{"symbol": "SHUT", "quantity": 1, "limitPrice": 5}]},
      {"id": "4712", "locked": true}]})";
  // A short write would leave a truncated file for the child, so the written count must match the
  // whole text.
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  testkit::Child child(TESSIV_TEST_DXTRADE_PROGRAM,
                       {"--data", path, "--password", "pw-for-test", "--duration", "10m"});
  const auto base_url = child.wait_for("base-url: ", kStartLimit);
  ASSERT_TRUE(base_url);
  ASSERT_TRUE(child.wait_for("ready", kStartLimit));
  {
    Session s(*base_url);
    auto session = tessiv_core::dxtrade::connect(s.config, s.options);
    ASSERT_TRUE(session) << session.error().to_string();
    auto& handle = *session->handle;
    std::vector<std::string> listed;
    // GME is left out of the list because it is unlisted; symbols are collected in the order the
    // session holds them.
    for (const auto& i : session->state.instruments()) listed.push_back(i.symbol.value_or(""));
    EXPECT_EQ(listed, (std::vector<std::string>{"AAPL", "SHUT", "SLOW"}));

    // Each action below is refused because SHUT's market is closed, or, for the switch, because
    // 4712 is locked.
    EXPECT_FALSE(handle.place_order("SHUT", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, "2"));
    ASSERT_EQ(session->state.orders().size(), 1u);
    EXPECT_FALSE(handle.cancel_order("4711", session->state.orders()[0].order_chain_id.value_or("")));
    ASSERT_EQ(session->state.positions().size(), 1u);
    const auto& position = session->state.positions()[0];
    // close_position needs the position code, which is optional at both levels.
    ASSERT_TRUE(position.position_key && position.position_key->position_code);
    EXPECT_FALSE(handle.close_position(*position.position_key->position_code, "SHUT"));
    EXPECT_FALSE(handle.switch_account("4712"));

    // The search succeeds but suggests nothing, while an exact lookup by symbol finds GME, and
    // easyToBorrow arrives as EASY_TO_BORROW "true".
    auto suggested = handle.search_symbol("GME");
    ASSERT_TRUE(suggested);
    EXPECT_TRUE(suggested->empty()) << "an unlisted instrument is not suggested";
    auto info = handle.get_instrument_info("GME");
    ASSERT_TRUE(info) << "found by its symbol: " << info.error().to_string();
    EXPECT_EQ(info->additional_fields, (std::optional<std::map<std::string, std::string>>(
                                              std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}})));

    // Timed around the call: SLOW's answerDelayMs of 400 means place_order cannot return in less
    // than that.
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(handle.place_order("SLOW", "BUY", "LIMIT", 1, 15.0, "DAY", std::nullopt, "3"));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 400ms) << "the slow route answers no sooner than its delay";
  }
  child.signal(SIGINT);
  EXPECT_TRUE(child.wait_for("stopped: SIGINT", kStartLimit));
  EXPECT_EQ(child.wait_exit(kStartLimit), std::optional<int>(0));
  // The temporary data file is removed only after the child has exited.
  std::filesystem::remove(path);
}

// With --tls the program writes a test CA and says where; a session that trusts it logs in (the
// password read from a file this time). SIGTERM stops it as well.
TEST(DxtradeProgram, ServesTlsWithItsTestCa) {
  // The trailing newline must not become part of the password, which the successful login below
  // confirms.
  char path[] = "/tmp/tessiv-dxtrade-password-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string line = "pw-for-test\n";
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(fd);
  testkit::Child child(TESSIV_TEST_DXTRADE_PROGRAM,
                       {"--data", TESSIV_DXTRADE_SAMPLE, "--password-file", path, "--tls", "--duration", "10m"});
  const auto base_url = child.wait_for("base-url: ", kStartLimit);
  ASSERT_TRUE(base_url);
  EXPECT_TRUE(base_url->starts_with("https://127.0.0.1:")) << *base_url;
  // The program prints the path of the CA it wrote, and the trusting Session is given that path as
  // its ca_file.
  const auto ca = child.wait_for("test-ca: ", kStartLimit);
  ASSERT_TRUE(ca);
  ASSERT_TRUE(child.wait_for("ready", kStartLimit));
  {
    Session s(*base_url, *ca);
    // Asks for the second account at connect; in the sample it has no positions.
    s.config.account.id = "4712";
    auto session = tessiv_core::dxtrade::connect(s.config, s.options);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->state.current_account_id(), std::optional<std::string>("4712"));
    EXPECT_TRUE(session->state.positions().empty());
    // Without a ca_file this session cannot verify the server, so connect must fail.
    Session untrusting(*base_url);  // the system's trust store does not know the test CA
    EXPECT_FALSE(tessiv_core::dxtrade::connect(untrusting.config, untrusting.options));
  }
  child.signal(SIGTERM);
  EXPECT_TRUE(child.wait_for("stopped: SIGTERM", kStartLimit));
  EXPECT_EQ(child.wait_exit(kStartLimit), std::optional<int>(0));
  // The CA file must be gone once the program has exited.
  EXPECT_FALSE(std::filesystem::exists(*ca)) << "the throw-away CA goes with the program";
  std::filesystem::remove(path);
}

TEST(DxtradeProgram, StopsAfterItsDuration) {
  // No signal is sent, so the only way out is the one-second duration.
  testkit::Child child(TESSIV_TEST_DXTRADE_PROGRAM, program_args({"--duration", "1s"}));
  EXPECT_TRUE(child.wait_for("stopped: duration", kStartLimit));
  EXPECT_EQ(child.wait_exit(kStartLimit), std::optional<int>(0));
}

// Usage errors and unusable data files end the program at once with status 2.
TEST(DxtradeProgram, RefusesBadCommandLinesAndDataFiles) {
  const std::string missing = "/nonexistent/market.json";
  // Each entry must end with status 2; its last argument is printed with a failure to tell the
  // cases apart.
  const std::vector<std::vector<std::string>> cases = {
      {"--data", TESSIV_DXTRADE_SAMPLE},                                        // no password
      {"--data", TESSIV_DXTRADE_SAMPLE, "--password", "x", "--duration", "0"},  // no duration
      {"--data", TESSIV_DXTRADE_SAMPLE, "--password", "x", "--duration", "soon"},
      {"--data", missing, "--password", "x"},
      {"--data", TESSIV_DXTRADE_SAMPLE, "--password", "x", "--password-file", "/dev/null"},
  };
  for (const auto& args : cases) {
    testkit::Child child(TESSIV_TEST_DXTRADE_PROGRAM, args);
    // After the exit, the rest of the output is drained so lines() holds all of it before "ready"
    // is looked for.
    EXPECT_EQ(child.wait_exit(kStartLimit), std::optional<int>(2)) << args.back();
    while (child.next_line(kStartLimit)) {
    }
    for (const auto& line : child.lines()) EXPECT_NE(line, "ready");
  }
}

// The data file's checks name what is wrong.
TEST(DxtradeMarket, DataFileErrorsNameTheirPlace) {
  // Each pair is a data text and a fragment its refusal must contain; find is used because the
  // full message can say more.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"accounts":[]})", "accounts: at least one account"},
      {R"({"accounts":[{"id":"1","positions":[{"symbol":"X","quantity":1,"price":1}]}]})",
       "accounts[0].positions[0]: symbol \"X\" is not among the instruments"},
      {R"({"instruments":[{"id":1,"symbol":"A","price":1}],"accounts":[{"id":"1","metrics":{"equty":1}}]})",
       "accounts[0].metrics: unknown figure \"equty\""},
      {R"({"instruments":[{"id":1,"symbol":"A"}],"accounts":[{"id":"1"}]})", "instruments[0]: missing \"price\""},
      {R"({"accounts":[{"id":"1"}],"currentAccount":"2"})", "currentAccount: not among the accounts"},
      {R"({"instruments":[{"id":1,"symbol":"A","price":1,"open":"no"}],"accounts":[{"id":"1"}]})",
       "instruments[0]: \"open\" must be true or false"},
      {R"({"instruments":[{"id":1,"symbol":"A","price":1,"answerDelayMs":-5}],"accounts":[{"id":"1"}]})",
       "instruments[0]: \"answerDelayMs\" must be 0 to 600000"},
      {R"({"accounts":[{"id":"1","locked":1}]})", "accounts[0]: \"locked\" must be true or false"},
      {"{", "not valid JSON"},
  };
  for (const auto& [text, error] : cases) {
    auto m = testkit::dxtrade::parse_market(text);
    ASSERT_FALSE(m) << text;
    EXPECT_NE(m.error().find(error), std::string::npos) << m.error();
  }
  // The sample file must load cleanly; it holds two accounts.
  auto sample = testkit::dxtrade::load_market(TESSIV_DXTRADE_SAMPLE);
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->accounts.size(), 2u);
}

// The control file drives the running program: a stalled pre-check is held while other requests
// go on, the record file shows what arrived, and the push stream is closed with a chosen code and
// then refused.
TEST(DxtradeProgram, ControlFileMakesItMisbehave) {
  // The process id in the name keeps concurrent runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("dxtrade-control-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto control = dir / "control", record = dir / "record.jsonl";
  testkit::Child child(TESSIV_TEST_DXTRADE_PROGRAM,
                       program_args({"--duration", "10m", "--control", control.string(), "--record", record.string()}));
  const auto base_url = child.wait_for("base-url: ", kStartLimit);
  ASSERT_TRUE(base_url);
  ASSERT_TRUE(child.wait_for("ready", kStartLimit));
  // Appends one command line to the control file, then answers the rest of the child's next line
  // that starts with "control".
  const auto command = [&](const std::string& line) {
    std::ofstream(control, std::ios::app) << line << "\n";
    return child.wait_for("control", kStartLimit);
  };

  Session s(*base_url);
  // The long pre-check timeout keeps the client waiting through the stall instead of giving up
  // before the release.
  s.options.order_precheck_timeout = 60s;
  auto session = tessiv_core::dxtrade::connect(s.config, s.options);
  ASSERT_TRUE(session) << session.error().to_string();
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream);
  auto& handle = *session->handle;

  EXPECT_EQ(command("bogus 1"), std::optional<std::string>(" refused: bogus 1: unknown command bogus"));
  EXPECT_EQ(command("stall /api/prospectiveMetrics"), std::optional<std::string>(": stall /api/prospectiveMetrics"));
  std::optional<tessiv_core::Result<std::string>> placed;
  // place_order runs on its own thread because it blocks while the pre-check is held; `placed`
  // stays empty until it returns.
  std::thread order(
      [&] { placed = handle.place_order("TSLA", "BUY", "MARKET", 1, std::nullopt, "DAY", std::nullopt, "1004"); });
  // Held: only its pre-check has arrived; other requests are answered meanwhile.
  const auto recorded = [&](const std::string& path) {
    std::ifstream in(record);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find("\"path\":\"" + path + "\"") != std::string::npos;
  };
  // Polls the record file for up to 600 × 100ms = 60s until the pre-check request shows up.
  for (int i = 0; i < 600 && !recorded("/api/prospectiveMetrics/orders/single"); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(recorded("/api/prospectiveMetrics/orders/single"));
  // Another request is answered while the pre-check is still held.
  EXPECT_TRUE(handle.search_symbol("TS"));
  std::this_thread::sleep_for(300ms);
  // Still unanswered 300ms later, so the order remains held until the release.
  EXPECT_FALSE(placed);
  EXPECT_EQ(command("release"), std::optional<std::string>(": release"));
  order.join();
  ASSERT_TRUE(placed && *placed) << (placed ? placed->error().to_string() : "no answer");

  std::ifstream in(record);
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_GT(j.at("at_ms").get<std::int64_t>(), 1'600'000'000'000);
    // Only the login request is recorded without a body.
    EXPECT_EQ(j.contains("body"), j.at("path") != "/api/auth/login");
    paths.push_back(j.at("path").get<std::string>());
  }
  // The index of the path's first occurrence, or paths.size() when it was not recorded.
  const auto at = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  // The pre-check came before the suggest and the order after it, so the order was sent only once
  // the held pre-check was answered.
  EXPECT_LT(at("/api/prospectiveMetrics/orders/single"), at("/api/suggest"));
  EXPECT_LT(at("/api/suggest"), at("/api/orders/single"));
  // This holds only when the order request was recorded at all.
  EXPECT_LT(at("/api/orders/single"), static_cast<long>(paths.size()));

  // Refusal is switched on before the close, so the connect attempt that follows meets it.
  EXPECT_EQ(command("push-refuse on"), std::optional<std::string>(": push-refuse on"));
  EXPECT_EQ(command("push-close 4000 maintenance"), std::optional<std::string>(": push-close 4000 maintenance"));
  auto lost = wait_event<BrokerEvent::ConnectionLost>(stream->events, [](const auto&) { return true; });
  ASSERT_TRUE(lost);
  // The loss reason carries the close code and text chosen in the command.
  EXPECT_EQ(lost->reason, "push stream closed by the platform (4000: maintenance)");
  stream->feeder.join();
  Session again(*base_url);
  auto refused = tessiv_core::dxtrade::connect(again.config, again.options);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("503"), std::string::npos) << refused.error().text();

  // The session is disconnected before the child is told to stop.
  session->handle->disconnect();
  child.signal(SIGINT);
  EXPECT_TRUE(child.wait_for("stopped: SIGINT", kStartLimit));
  std::filesystem::remove_all(dir);
}
