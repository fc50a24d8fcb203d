// The QUIC tunnel against the test relay's tunnel mode over real sockets on the loopback.
#include "vessum/tunnel_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include "control_reply.hpp"
#include "relay_client_support.hpp"
#include "testkit/relay/tcp_client.hpp"
#include "testkit/relay/tunnel_relay.hpp"
#include "testkit/tls/test_ca.hpp"
#include "testkit/relay/udp_gate.hpp"
#include "tunnel_internal.hpp"

namespace {

using namespace relay_test;
namespace tr = testkit::relay;
namespace tc = vessum::tunnel_client;
constexpr const char* kTarget = "vessum::tunnel_client";
constexpr const char* kKey = "secret-key";

using Client = tr::TcpClient;

class Tunnel : public ::testing::Test {
 protected:
  Tunnel() : ca(testkit::tls::TestCa::make()) {}

  tr::TunnelRelayOptions relay_options() {
    tr::TunnelRelayOptions o;
    o.cert_file = ca.server().cert.string();
    o.key_file = ca.server().key.string();
    o.api_key = kKey;
    o.services["echo"] = {.port = echo.port()};
    return o;
  }
  tc::LocalAddress start(const std::string& url, std::string key = kKey, std::string service = "echo",
                         tc::TunnelOptions options = tc::default_options()) {
    auto local = tc::detail::start_tunnel_with(
        rt.executor(), {url, std::move(key), std::move(service), watch.second, {ca.ca().cert.string()}}, options);
    EXPECT_TRUE(local) << local.error().message;
    return local ? *local : tc::LocalAddress{};
  }
  // One echo round through the tunnel, ended from our side.
  static bool echo_round(std::uint16_t port, const std::string& text) {
    Client c(port);
    if (!c.connected() || !c.send_all(text)) return false;
    c.end_sending();
    return c.receive() == text;
  }

  testkit::tls::TestCa ca;
  tr::EchoServer echo;
  LogCapture logs;
  platform::runtime::Runtime rt{2, 2};
  std::pair<platform::runtime::WatchSender<bool>, platform::runtime::WatchReceiver<bool>> watch =
      platform::runtime::make_watch(false);
};

TEST(TunnelLines, ServiceLineAndReplyChecks) {
  EXPECT_EQ(tc::service_line("ibkr"), "{\"service\":\"ibkr\"}\n");
  EXPECT_EQ(tc::service_line("a\"b"), "{\"service\":\"a\\\"b\"}\n");
  struct Case {
    const char* reply;
    bool accepted;
  } cases[] = {
      {R"({"status":"connected"})", true},
      {R"(stream "connected" to ibkr)", true},
      {R"({"status":"connected","error":null})", true},
      {"connected", false},
      {R"({"status":"CONNECTED"})", false},
      {R"({"status":"error","detail":"connected"})", false},
      {R"({"status":"connected","error":"target down"})", false},
      {R"({"ok":false,"state":"connected"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vessum::control_reply_accepted(c.reply, vessum::kConnectedToken), c.accepted) << c.reply;
  }
}

TEST_F(Tunnel, TwoConnectionsShareOneAuthenticatedConnection) {
  tr::TunnelRelay relay(relay_options());
  const auto local = start(relay.url());
  EXPECT_EQ(local.ip, "127.0.0.1");
  EXPECT_EQ(local.to_string(), "127.0.0.1:" + std::to_string(local.port));
  EXPECT_TRUE(logs.sink->has(kTarget, "info", "Tunnel listener bound on " + local.to_string()));
  bool ok[2] = {false, false};
  std::thread a([&] { ok[0] = echo_round(local.port, "first"); });
  std::thread b([&] { ok[1] = echo_round(local.port, "second"); });
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  EXPECT_EQ(logs.sink->count("Tunnel connecting to "), 1u);
  EXPECT_EQ(logs.sink->count("Tunnel authenticated with "), 1u);
  EXPECT_TRUE(logs.sink->has(
      kTarget, "info", "Tunnel connecting to " + relay.url() + " (127.0.0.1:" + std::to_string(relay.port()) + ")"));
  EXPECT_TRUE(logs.sink->has(kTarget, "info", "Tunnel authenticated with " + relay.url()));
  ASSERT_EQ(relay.recorder().connections(), 1u);
  const std::vector<std::string> lines = {R"({"action":"auth","api_key":"secret-key"})", R"({"service":"echo"})",
                                          R"({"service":"echo"})"};
  EXPECT_EQ(relay.recorder().connection(0).received, lines);
  EXPECT_EQ(logs.sink->count("Tunnel established: "), 2u);
  for (const auto& l : logs.sink->lines()) EXPECT_EQ(l.text.find(kKey), std::string::npos) << l.text;
}

TEST_F(Tunnel, TenMegabytesEchoedByteForByteWithHalfClose) {
  tr::TunnelRelay relay(relay_options());
  const auto local = start(relay.url());
  std::string data(10 * 1024 * 1024, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  Client c(local.port);
  ASSERT_TRUE(c.connected());
  std::thread writer([&] {
    EXPECT_TRUE(c.send_all(data));
    c.end_sending();  // our end only: the echo keeps coming until the relay ends its side
  });
  const std::string back = c.receive();
  writer.join();
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  ASSERT_TRUE(logs.sink->wait_for(kTarget, "Tunnel closed: "));
  EXPECT_EQ(logs.sink->count("(tcp->quic: Ok(10485760), quic->tcp: Ok(10485760))"), 1u);
}

TEST_F(Tunnel, LostRelayConnectionIsReplacedOnTheNextAccept) {
  tr::TunnelRelay relay(relay_options());
  const auto local = start(relay.url());
  {
    Client c(local.port);
    ASSERT_TRUE(c.send_all("ping"));
    ASSERT_EQ(c.receive(4), "ping");
    relay.drop_connections();
    EXPECT_EQ(c.receive(), "");  // the relay's end reaches the local connection
  }
  ASSERT_TRUE(relay.recorder().wait_event(0, "closed:1:dropped", 15s));
  // The transport may record the close a moment after the local connection saw its end.
  ASSERT_TRUE(wait_until([&] { return echo_round(local.port, "again"); }));
  EXPECT_EQ(logs.sink->count("Tunnel QUIC connection lost, reconnecting..."), 1u);
  EXPECT_EQ(relay.recorder().connections(), 2u);
  EXPECT_EQ(logs.sink->count("Tunnel authenticated with "), 2u);
}

// A relay that stops answering is found within the idle limit counted from its last packet,
// keep-alive probes included (scaled down: a limit of 3 s with probes after 2.8 s; a probe that
// restarted the limit would keep the dead connection for 5.8 s, so the margins either way hold on
// a busy machine). The local connection then ends,
// which is how the broker link on it learns of the loss, and the next one gets a new connection.
TEST_F(Tunnel, DeadRelayIsFoundWithinTheIdleLimitOfItsLastPacket) {
  tr::TunnelRelay relay(relay_options());
  tr::UdpGate gate({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
  auto options = tc::default_options();
  options.transport.idle_timeout = 3000ms;
  options.transport.keep_alive = 2800ms;
  const auto local = start("quic://127.0.0.1:" + std::to_string(gate.port()), kKey, "echo", options);
  Client c(local.port);
  ASSERT_TRUE(c.send_all("ping"));
  ASSERT_EQ(c.receive(4), "ping");
  gate.mute();  // the last packet from the relay came with the echo
  const auto muted = std::chrono::steady_clock::now();
  EXPECT_EQ(c.receive(), "");  // the local connection ends with the tunnel's connection
  const auto found = std::chrono::steady_clock::now() - muted;
  EXPECT_LT(found, 4400ms) << "a dead relay is found by the idle limit, not after it plus a probe interval";
  EXPECT_GE(found, 1500ms) << "it ended by the idle limit";
}

// Every refusal closes the local connection unanswered with one WARN line, and the next
// local connection tries again.
TEST_F(Tunnel, RefusalsCloseTheLocalConnectionWithAClearError) {
  const std::string long_ok = "\"ok\"" + std::string(4092, 'x');  // 4096 bytes: accepted
  struct Case {
    const char* name;
    std::string key;
    std::string service;
    std::string auth_reply;
    std::string service_reply;
    std::string error;  // the WARN line's message; empty: the echo works
  } cases[] = {
      {"wrong key", "bad", "echo", "", "", R"(Tunnel auth failed: {"error":"invalid api key","status":"error"})"},
      {"auth JSON failure", kKey, "echo", R"({"status":"failed","detail":"ok"})", "",
       R"(Tunnel auth failed: {"status":"failed","detail":"ok"})"},
      {"auth in capitals", kKey, "echo", R"({"status":"OK"})", "", R"(Tunnel auth failed: {"status":"OK"})"},
      {"auth reply too long", kKey, "echo", long_ok + "x", "", "Response too large"},
      {"auth reply of 4096 bytes", kKey, "echo", long_ok, "", ""},
      {"unknown service", kKey, "nope", "", "",
       R"(Tunnel handshake failed: {"error":"unknown service","status":"error"})"},
      {"service JSON failure", kKey, "echo", "", R"({"status":"error","detail":"connected"})",
       R"(Tunnel handshake failed: {"status":"error","detail":"connected"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture local_logs;
    auto o = relay_options();
    o.auth_reply = c.auth_reply;
    o.services["echo"].reply = c.service_reply;
    tr::TunnelRelay relay(o);
    auto [tx, rx] = platform::runtime::make_watch(false);
    auto local = tc::start_tunnel(rt.executor(), {relay.url(), c.key, c.service, rx, {ca.ca().cert.string()}});
    ASSERT_TRUE(local);
    if (c.error.empty()) {
      EXPECT_TRUE(echo_round(local->port, "fine"));
      continue;
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
      Client cl(local->port);
      ASSERT_TRUE(cl.connected());
      ASSERT_TRUE(cl.send_all("early bytes"));
      EXPECT_TRUE(cl.closed_unanswered());
      ASSERT_TRUE(wait_until([&] { return local_logs.sink->count(" ended: " + c.error) == std::size_t(attempt); }))
          << [&] {
               std::string all;
               for (const auto& l : local_logs.sink->lines()) all += l.text + "\n";
               return all;
             }();
    }
    EXPECT_EQ(local_logs.sink->count("Tunnel QUIC connection lost"), 0u);
  }
}

TEST_F(Tunnel, ServiceReplyHasATimeLimit) {
  auto o = relay_options();
  o.services["echo"].reply_delay = 30s;
  tr::TunnelRelay relay(o);
  auto options = tc::default_options();
  options.reply_timeout = 500ms;
  const auto local = start(relay.url(), kKey, "echo", options);
  Client c(local.port);
  EXPECT_TRUE(c.closed_unanswered());
  EXPECT_TRUE(logs.sink->wait_for(kTarget, " ended: Tunnel service reply timed out"));
}

// Setting the signal and dropping its sender both end the tunnel: the shared connection is
// closed with "shutdown" and the port is given back.
TEST_F(Tunnel, ShutdownClosesTheConnectionAndFreesThePort) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "sender dropped" : "true sent");
    LogCapture local_logs;
    tr::TunnelRelay relay(relay_options());
    auto [tx, rx] = platform::runtime::make_watch(false);
    auto local = tc::start_tunnel(rt.executor(), {relay.url(), kKey, "echo", rx, {ca.ca().cert.string()}});
    ASSERT_TRUE(local);
    ASSERT_TRUE(echo_round(local->port, "before"));
    tx.send(false);  // ignored
    ASSERT_TRUE(echo_round(local->port, "still"));
    drop ? tx.reset() : tx.send(true);
    EXPECT_TRUE(relay.recorder().wait_event(0, "closed:0:shutdown", 15s));
    EXPECT_TRUE(local_logs.sink->has(kTarget, "info", "Tunnel accept loop shutting down"));
    EXPECT_TRUE(wait_until([&] { return !Client(local->port).connected(); }));
  }
}

// A process of another user may not use the tunnel: its connection is closed unanswered.
TEST_F(Tunnel, ConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  tr::TunnelRelay relay(relay_options());
  const auto local = start(relay.url());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the parent has threads.
    if (::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(local.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    (void)::send(fd, "hello", 5, MSG_NOSIGNAL);
    char b[16];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(logs.sink->wait_for(kTarget, "owned by uid 65534, not by this user"));
  EXPECT_EQ(relay.recorder().connections(), 0u);
  EXPECT_TRUE(echo_round(local.port, "mine"));  // this user's connections still pass
}

// Out of file descriptors, accepting fails; the listener survives and serves again once
// descriptors are free.
TEST_F(Tunnel, TransientAcceptErrorIsRetried) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens files itself to check calls; with every descriptor taken it
  // reports objects it cannot inspect as invalid.
  GTEST_SKIP() << "not with every descriptor taken under the sanitizers";
#endif
  tr::TunnelRelay relay(relay_options());
  const auto local = start(relay.url());
  // Nothing runs yet that could close a descriptor meanwhile: the tunnel connects on demand.
  Client c(local.port, false);  // its descriptor exists; the tunnel's accept needs a new one
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;  // every free number below the limit, taken
  {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  }
  const bool connected = c.connect();
  const bool warned = logs.sink->wait_for(kTarget, "Tunnel accept error: ");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(connected) << std::strerror(errno);
  ASSERT_TRUE(warned);
  // The waiting connection is taken by the next try, and the tunnel serves on.
  EXPECT_TRUE(logs.sink->wait_for(kTarget, "Tunnel accepted TCP from "));
  EXPECT_TRUE(echo_round(local.port, "after")) << [&] {
    std::string all;
    for (const auto& l : logs.sink->lines()) all += l.text + "\n";
    return all;
  }();
}

}  // namespace
