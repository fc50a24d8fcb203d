/*
 * Gives each test a fresh CA and a two-thread io_context, and builds server and client configs
 * that share one ALPN and trust that CA. A test binds a server, connects a client from an
 * ephemeral IPv4 port to the server's loopback port, and passes its coroutines to run(). run()
 * returns once every task has completed or the time limit has ended both threads.
 */
#pragma once

// Shared set-up of the loopback tests: a throw-away CA, a server and a client on 127.0.0.1,
// and a runner that drives coroutines on two threads until they finish.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/quic/client.hpp"
#include "platform/quic/server.hpp"
#include "testkit/tls/test_ca.hpp"

namespace quic_test {

namespace asio = boost::asio;
namespace quic = platform::quic;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Like ASSERT_TRUE, for coroutines.
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

inline const char* kAlpn = "test-feed";

class QuicTest : public ::testing::Test {
 protected:
  testkit::tls::TestCa pki = testkit::tls::TestCa::make();
  // The hint of 2 matches the two threads that run() drives.
  asio::io_context io{2};

  quic::ServerConfig server_config(const testkit::tls::CertFiles& cert) const {
    quic::ServerConfig c;
    c.cert_file = cert.cert.string();
    c.key_file = cert.key.string();
    c.alpn = kAlpn;
    return c;
  }
  quic::ServerConfig server_config() const { return server_config(pki.server()); }

  quic::ClientConfig client_config(std::string name = "localhost") const {
    quic::ClientConfig c;
    c.server_name = std::move(name);
    c.alpn = kAlpn;
    // The client trusts the throw-away CA, so the server's certificate can verify against `name`.
    c.extra_ca_file = pki.ca().cert.string();
    return c;
  }

  static udp::endpoint loopback(unsigned short port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }
  // Port 0 lets the OS pick the client's local port.
  static udp::endpoint any_v4() { return {asio::ip::address_v4::any(), 0}; }

  asio::awaitable<quic::Result<quic::Connection>> connect_to(const quic::Server& server, quic::ClientConfig config) {
    // The server's real port is read back, because a server bound to loopback() with port 0 gets
    // its port from the OS.
    co_return co_await quic::connect(io.get_executor(), any_v4(), loopback(server.local_endpoint().port()),
                                     std::move(config));
  }

  // Runs the coroutines to completion on two threads; fails the test after `limit`.
  void run(std::vector<std::function<asio::awaitable<void>()>> tasks, std::chrono::seconds limit = 120s) {
    // Completion handlers may run on either thread, so the counter is atomic.
    std::atomic<std::size_t> done{0};
    for (auto& t : tasks)
      asio::co_spawn(io, t(), [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            ADD_FAILURE() << "task threw: " << ex.what();
          }
        }
        // The last task to finish stops io, so both run_for calls return early instead of waiting
        // out `limit`.
        if (++done == tasks.size()) io.stop();
      });
    // A second thread runs the same io_context, so the tasks' handlers can run on two threads at
    // once.
    std::thread second([&] { io.run_for(limit); });
    io.run_for(limit);
    second.join();
    // When the limit expired first, fewer completions were counted and the test fails here.
    EXPECT_EQ(done.load(), tasks.size()) << "tasks did not finish in time";
  }
};

}  // namespace quic_test
