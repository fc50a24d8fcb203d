// tessiv-test-relay as a process: our relay clients subscribe over WebSocket and QUIC and receive
// the script's record and the synthetic feed of the symbol they asked for (limit bands only when
// asked for); our tunnel client reaches a local service through its tunnel; the program stops on
// SIGINT and after its duration.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "testkit/child.hpp"
#include "testkit/relay/script_file.hpp"
#include "testkit/relay/tcp_client.hpp"
#include "testkit/relay/tunnel_relay.hpp"
#include "vessum/link_mark.hpp"
#include "vessum/quic_client.hpp"
#include "vessum/tunnel_client.hpp"
#include "vessum/ws_client.hpp"
#include "test_paths.hpp"

namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 60s;  // generous: only a safety net on a busy machine

// Waits for a log line holding a text (the clients report refusals in the log only).
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool wait_for(const std::string& part, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.begin(), msg.payload.end());
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::condition_variable_any cv_;
  std::vector<std::string> lines_;
};

struct Feed {
  platform::runtime::Runtime rt{2, 2};
  std::pair<platform::runtime::WatchSender<bool>, platform::runtime::WatchReceiver<bool>> watch =
      platform::runtime::make_watch(false);
  std::optional<vessum::FeedChannels> channels;
  platform::runtime::TaskHandle task;

  void start(bool quic, const std::string& url, const std::string& key, const std::string& ca, bool luld = true) {
    vessum::Subscription sub{url, "AAPL", key, luld, false, watch.second, {ca}};
    auto r = quic ? vessum::quic_client::subscribe(rt.executor(), std::move(sub))
                  : vessum::ws_client::subscribe(rt.executor(), std::move(sub));
    ASSERT_TRUE(r.has_value()) << r.error();
    channels.emplace(std::move(r->channels));
    task = std::move(r->task);
  }
  ~Feed() {
    watch.first.send(true);
    // The client waits for room on a full channel without looking at its signal (the program keeps
    // sending): dropping the receivers is what releases such a wait, as the service's stop does.
    channels.reset();
    if (task) rt.block_on(task.join());
  }
};

// How the opening book travels against the changes that follow it.
enum class BookOrder {
  First,  // one ordered stream (WebSocket): the book comes before any change
  Apart,  // QUIC: the book is too large for a datagram and comes on a stream of its own, the
          // changes come as datagrams; nothing orders the two, so a change may come first
};

// What a subscriber must see: the script's status text, a book, moving rows, trades and limit bands.
void expect_market(vessum::FeedChannels& c, BookOrder order) {
  auto status = c.status.receive_for(kLimit);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("synthetic"), std::string::npos) << *status;
  auto info = c.company_info.receive_for(kLimit);
  ASSERT_TRUE(info && *info);
  EXPECT_NE((*info)->long_name.find("AAPL"), std::string::npos);
  // The depth rows until the whole book and a change after it have come, in arrival order:
  // "I" an insert (only the book's rows are inserts), "U" a change.
  std::vector<vessum::book::DepthUpdate> book;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;  // the changes keep coming
  while (book.size() < 20 || seen.back() != 'U') {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no whole book after " << seen.size() << " rows";
    auto row = c.depth.receive_for(kLimit);
    ASSERT_TRUE(row) << "rows so far: " << seen;
    if (vessum::book::is_link_mark(*row)) continue;  // the connection's own mark, no row
    seen += row->operation == 0 ? 'I' : 'U';
    if (row->operation == 0) {
      book.push_back(*row);
    } else if (!book.empty() && book.size() < 20) {
      break;  // a change inside the book: reported below
    }
  }
  // The book is one record: its rows come in one run, whatever came before it.
  const auto first = seen.find('I');
  EXPECT_EQ(seen.substr(first), std::string(20, 'I') + "U") << "a ten-row book on each side in one run: " << seen;
  if (order == BookOrder::First) {
    EXPECT_EQ(first, 0u) << "the book before any change: " << seen;
  }
  ASSERT_EQ(book.size(), 20u);
  for (std::size_t k = 0; k < book.size(); ++k) {
    EXPECT_EQ(book[k].is_ask, k >= 10) << k;  // bids first
    EXPECT_EQ(book[k].position, static_cast<std::int32_t>(k % 10)) << k;
    EXPECT_GT(book[k].size, 0) << k;
  }
  EXPECT_LT(book[0].price, book[10].price) << "best bid below best ask";
  ASSERT_TRUE(c.trades.receive_for(kLimit));
  auto bands = c.luld.receive_for(kLimit);
  ASSERT_TRUE(bands);
  EXPECT_GT(bands->limit_up, bands->limit_down);
}

// A subscriber that did not ask for limit bands gets none: after a good run of the feed (a band
// sent unasked would have come with the opening book) its limit-band channel is still empty.
void expect_no_bands(vessum::FeedChannels& c) {
  for (int updates = 0; updates < 60;) {
    auto row = c.depth.receive_for(kLimit);
    ASSERT_TRUE(row);
    if (row->operation != 0) ++updates;
  }
  EXPECT_FALSE(c.luld.try_receive());
}

std::vector<std::string> base_args(std::vector<std::string> extra) {
  std::vector<std::string> args{"--api-key", "key-for-test", "--rate", "200", "--script", TESSIV_RELAY_SAMPLE};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace

TEST(RelayProgram, FeedsWebSocketAndQuicClientsAndStopsOnSigint) {
  auto sink = std::make_shared<LineSink>();
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));

  testkit::Child child(TESSIV_TEST_RELAY_PROGRAM, base_args({"--ws", "0", "--quic", "127.0.0.1:0"}));
  const auto ws_url = child.wait_for("ws-url: ", kLimit);
  ASSERT_TRUE(ws_url);
  EXPECT_TRUE(ws_url->starts_with("ws://127.0.0.1:")) << *ws_url;
  const auto quic_url = child.wait_for("quic-url: ", kLimit);
  ASSERT_TRUE(quic_url);
  const auto ca = child.wait_for("test-ca: ", kLimit);
  ASSERT_TRUE(ca);
  ASSERT_TRUE(child.wait_for("ready", kLimit));
  {
    Feed ws;
    ws.start(false, *ws_url, "key-for-test", "");
    {
      SCOPED_TRACE("WebSocket");
      expect_market(*ws.channels, BookOrder::First);
    }
    Feed quic;
    quic.start(true, *quic_url, "key-for-test", *ca);
    {
      SCOPED_TRACE("QUIC");
      expect_market(*quic.channels, BookOrder::Apart);
    }
    Feed ws_without_bands;
    ws_without_bands.start(false, *ws_url, "key-for-test", "", false);
    expect_no_bands(*ws_without_bands.channels);
    Feed quic_without_bands;
    quic_without_bands.start(true, *quic_url, "key-for-test", *ca, false);
    expect_no_bands(*quic_without_bands.channels);
    Feed refused;
    refused.start(true, *quic_url, "wrong-key", *ca);
    EXPECT_TRUE(sink->wait_for("QUIC auth failed", kLimit));
  }
  spdlog::set_default_logger(previous);

  child.signal(SIGINT);
  EXPECT_TRUE(child.wait_for("stopped: SIGINT", kLimit));
  EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(0));
  for (const auto& line : child.lines()) EXPECT_EQ(line.find("key-for-test"), std::string::npos) << line;
}

TEST(RelayProgram, StopsAfterItsDurationAndRefusesBadCommandLines) {
  {
    testkit::Child child(TESSIV_TEST_RELAY_PROGRAM, {"--duration", "1s"});
    EXPECT_TRUE(child.wait_for("stopped: duration", kLimit));
    EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(0));
  }
  const std::vector<std::vector<std::string>> bad = {
      {"--ws", "0.0.0.0:0"},
      {"--quic", "70000"},
      {"--rate", "-1"},
      {"--script", "/nonexistent.json"},
      {"--api-key", ""},
      {"--duration", "1y"},
      {"--unknown"},
      {"--tunnel-service", "ibkr"},
      {"--tunnel-service", "ibkr=relay.invalid:4002"},
      {"--tunnel-service", "ibkr=127.0.0.1:0"},
      {"--tunnel-service", "=127.0.0.1:4002"},
      {"--tunnel-service", "ibkr=127.0.0.1:4002", "--tunnel-service", "ibkr=127.0.0.1:4003"},
      {"--tunnel", "0"}};
  for (const auto& args : bad) {
    testkit::Child child(TESSIV_TEST_RELAY_PROGRAM, args);
    EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(2)) << args.front() << " " << args.back();
  }
}

TEST(RelayProgram, CarriesTunnelStreamsToItsServices) {
  testkit::relay::EchoServer echo(kLimit * 2);
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  testkit::Child child(TESSIV_TEST_RELAY_PROGRAM, {"--api-key", "key-for-test", "--tunnel-service", "echo=" + target,
                                                   "--tunnel-service", "gone=127.0.0.1:1"});
  const auto url = child.wait_for("tunnel-url: ", kLimit);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("quic://127.0.0.1:")) << *url;
  const auto ca = child.wait_for("test-ca: ", kLimit);
  ASSERT_TRUE(ca);
  ASSERT_TRUE(child.wait_for("ready", kLimit));
  EXPECT_NE(std::find(child.lines().begin(), child.lines().end(), "tunnel-service: echo=" + target),
            child.lines().end());
  EXPECT_TRUE(std::none_of(child.lines().begin(), child.lines().end(), [](const std::string& l) {
    return l.starts_with("ws-url: ");
  })) << "only the tunnel was asked for";

  platform::runtime::Runtime rt(2, 2);
  auto [stop_tx, stop_rx] = platform::runtime::make_watch(false);
  const auto local = [&](const std::string& service, const std::string& key) {
    auto started = vessum::tunnel_client::start_tunnel(rt.executor(), {*url, key, service, stop_rx, {*ca}});
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return started ? started->port : std::uint16_t{0};
  };
  struct Case {
    std::string service, key;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"echo", "key-for-test", true},      // joined to the echo target: every byte comes back
      {"echo", "wrong-key", false},        // the tunnel checks the relay's key
      {"nothing", "key-for-test", false},  // no such service
      {"gone", "key-for-test", false},     // a service whose target does not listen
  };
  std::string payload(100'000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " with " + c.key);
    const std::uint16_t port = local(c.service, c.key);
    ASSERT_NE(port, 0);
    testkit::relay::TcpClient client(port);
    ASSERT_TRUE(client.connected());
    (void)client.send_all(payload);
    client.end_sending();
    EXPECT_EQ(client.receive(), c.answered ? payload : std::string());
  }
  EXPECT_EQ(echo.connections(), 1u);
  stop_tx.send(true);

  child.signal(SIGTERM);
  EXPECT_TRUE(child.wait_for("stopped: SIGTERM", kLimit));
  EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(0));
  for (const auto& line : child.lines()) EXPECT_EQ(line.find("key-for-test"), std::string::npos) << line;
}

// A script's held step waits for SIGUSR1, which opens the gates one at a time in step order.
TEST(RelayProgram, HeldStepsGoOnWhenTheTestOpensTheirGate) {
  const auto script = std::filesystem::temp_directory_path() /
                      ("relay-hold-" + std::to_string(::getpid()) + ".json");
  std::ofstream(script) << R"([{"expect":1},
    {"record":{"type":"trade","symbol":"AAPL","time":"09:30:01","price":1.5,"size":100}},
    {"hold":"second print"},
    {"record":{"type":"trade","symbol":"AAPL","time":"09:30:02","price":2.5,"size":200}}])";
  testkit::Child child(TESSIV_TEST_RELAY_PROGRAM, {"--rate", "0", "--script", script.string()});
  const auto url = child.wait_for("ws-url: ", kLimit);
  ASSERT_TRUE(url);
  ASSERT_TRUE(child.wait_for("ready", kLimit));
  std::filesystem::remove(script);  // read at the start
  {
    Feed ws;
    ws.start(false, *url, "", "", false);
    auto first = ws.channels->trades.receive_for(kLimit);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->time, "09:30:01");
    EXPECT_FALSE(ws.channels->trades.receive_for(500ms)) << "the held print came before its gate opened";
    child.signal(SIGUSR1);
    EXPECT_EQ(child.wait_for("opened: ", kLimit), std::optional<std::string>("second print"));
    auto second = ws.channels->trades.receive_for(kLimit);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->time, "09:30:02");
  }
  child.signal(SIGUSR1);
  EXPECT_EQ(child.wait_for("opened: ", kLimit), std::optional<std::string>("none"));
  child.signal(SIGINT);
  EXPECT_TRUE(child.wait_for("stopped: SIGINT", kLimit));
  EXPECT_EQ(child.wait_exit(kLimit), std::optional<int>(0));
}

TEST(RelayScriptFile, StepsAndErrors) {
  auto ok = testkit::relay::parse_script(
      R"([{"expect":1},{"text":"hi"},{"record":{"type":"trade","symbol":"A","time":"09:30:00","price":1.5,"size":100},"count":3},
          {"pause_ms":10},{"auth":true},{"feed":5},{"close":"bye"}])");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 7u);
  EXPECT_EQ((*ok)[2].op, testkit::relay::Op::Binary);
  EXPECT_EQ((*ok)[2].count, 3);
  EXPECT_EQ((*ok)[5].count, 5);
  testkit::relay::Gates gates;
  auto held = testkit::relay::parse_script(R"([{"hold":"a"},{"pause_ms":1},{"hold":"b"}])", &gates);
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ(gates.size(), 2u);
  EXPECT_EQ(gates[1].name, "b");
  EXPECT_EQ((*held)[2].op, testkit::relay::Op::Hold);
  gates[1].open->store(true);
  EXPECT_TRUE((*held)[2].gate->load());
  EXPECT_FALSE((*held)[0].gate->load());
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"expect":1})", "expected an array"},
      {R"([{"record":{"type":"quote","symbol":"A"}}])", "step 1: unknown record type"},
      {R"([{"text":"a"},{"record":{"type":"depth","symbol":"A"}}])", "step 2: \"position\""},
      {R"([{"feed":0}])", "\"feed\" must be 1 to 1000000"},
      {R"([{"wait":1}])", "no known step key"},
      {R"([{"hold":"a"}])", "step 1: \"hold\" needs a program that opens its gate"},
  };
  for (const auto& [text, error] : bad) {
    auto r = testkit::relay::parse_script(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
  }
}
