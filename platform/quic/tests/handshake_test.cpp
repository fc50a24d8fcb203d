/*
 * Tests the TLS side of connecting. It covers handshakes by host name and by IP literal, refusals
 * reported as Tls errors whose message names the cause, and bad client settings that fail locally.
 */
#include "quic_fixture.hpp"

namespace quic_test {
namespace {

TEST_F(QuicTest, HandshakeWithTestCaByNameAndByIp) {
  auto server = quic::Server::bind(io.get_executor(), loopback(), server_config());
  ASSERT_TRUE(server) << server.error().message;
  run({[&]() -> asio::awaitable<void> {
    for (const char* name : {"localhost", "127.0.0.1"}) {
      auto conn = co_await connect_to(*server, client_config(name));
      CO_ASSERT(conn);
      EXPECT_EQ(conn->alpn(), kAlpn);
      auto accepted = co_await server->accept();
      CO_ASSERT(accepted);
      EXPECT_EQ(accepted->alpn(), kAlpn);
      co_await conn->close(0, "done");
    }
  }});
}

struct Refusal {
  const char* what;
  std::function<quic::ServerConfig(const testkit::tls::TestCa&)> server;
  std::function<quic::ClientConfig(const testkit::tls::TestCa&)> client;
  std::string expected_text;
};

// Each case changes one side. One server uses a certificate from an untrusted CA, two clients
// expect a name or IP the certificate lacks, and one server serves another ALPN. Only a fragment
// of the error text is checked: the printed verification status for the first three, and
// alert_text's output for the refused ALPN.
TEST_F(QuicTest, RefusesUntrustedWrongNameAndWrongAlpnWithClearErrors) {
  auto base_server = [](const testkit::tls::TestCa&, const testkit::tls::CertFiles& cert) {
    quic::ServerConfig c;
    c.cert_file = cert.cert.string();
    c.key_file = cert.key.string();
    c.alpn = kAlpn;
    return c;
  };
  auto base_client = [](const testkit::tls::TestCa& pki, std::string name) {
    quic::ClientConfig c;
    c.server_name = std::move(name);
    c.alpn = kAlpn;
    c.extra_ca_file = pki.ca().cert.string();
    return c;
  };
  std::vector<Refusal> cases = {
      {"untrusted CA", [&](auto& p) { return base_server(p, p.untrusted_server()); },
       [&](auto& p) { return base_client(p, "localhost"); }, "issuer is unknown"},
      {"wrong host name", [&](auto& p) { return base_server(p, p.server()); },
       [&](auto& p) { return base_client(p, "relay.example.invalid"); }, "does not match"},
      {"wrong IP", [&](auto& p) { return base_server(p, p.server()); },
       [&](auto& p) { return base_client(p, "127.0.0.2"); }, "does not match"},
      {"wrong ALPN",
       [&](auto& p) {
         auto c = base_server(p, p.server());
         c.alpn = "other-proto";
         return c;
       },
       [&](auto& p) { return base_client(p, "localhost"); }, "TLS alert"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own io_context, so run_for bounds it at 30 s, and finished shows that the
    // connect actually completed.
    asio::io_context ctx;
    auto server = quic::Server::bind(ctx.get_executor(), loopback(), c.server(pki));
    ASSERT_TRUE(server) << server.error().message;
    bool finished = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await quic::connect(ctx.get_executor(), any_v4(), loopback(server->local_endpoint().port()),
                                             c.client(pki));
          finished = true;
          CO_ASSERT(!conn);
          EXPECT_EQ(conn.error().kind, quic::ErrorKind::Tls) << conn.error().message;
          EXPECT_NE(conn.error().message.find(c.expected_text), std::string::npos) << conn.error().message;
          server->close();
        },
        asio::detached);
    ctx.run_for(30s);
    EXPECT_TRUE(finished);
  }
}

TEST_F(QuicTest, BadClientSettingsAreRefusedBeforeSending) {
  run({[&]() -> asio::awaitable<void> {
    auto no_alpn = client_config();
    no_alpn.alpn.clear();
    // No ALPN fails with InvalidArgument before any packet is sent, so nothing needs to listen on
    // port 9.
    auto r = co_await quic::connect(io.get_executor(), any_v4(), loopback(9), no_alpn);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, quic::ErrorKind::InvalidArgument);

    // An IPv6 peer with an IPv4 local address fails as Io. For a missing CA file, only the failure
    // itself is checked.
    auto v6 = co_await quic::connect(io.get_executor(), any_v4(), udp::endpoint{asio::ip::make_address("::1"), 9},
                                     client_config());
    CO_ASSERT(!v6);
    EXPECT_EQ(v6.error().kind, quic::ErrorKind::Io);

    auto bad_ca = client_config();
    bad_ca.extra_ca_file = "/nonexistent/ca.pem";
    auto r2 = co_await quic::connect(io.get_executor(), any_v4(), loopback(9), bad_ca);
    CO_ASSERT(!r2);
  }});
}

}  // namespace
}  // namespace quic_test
