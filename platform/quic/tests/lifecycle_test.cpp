/*
 * Tests how connections end and how datagrams behave near their limits. It covers close code and
 * reason seen in both directions, an idle timeout on both sides, oversized and zero-limit
 * datagrams, and a cancelled wait that must not consume data.
 */
#include "quic_fixture.hpp"

namespace quic_test {
namespace {

using namespace asio::experimental::awaitable_operators;

// One server serves both cases. closer and peer swap roles so that each direction carries its own
// code and reason.
TEST_F(QuicTest, CloseCodeAndReasonReachThePeerEitherWay) {
  struct Case {
    const char* what;
    bool client_closes;
    std::uint64_t code;
    std::string reason;
  } cases[] = {
      {"client closes", true, 0, "shutdown"},
      {"server closes", false, 42, "going away"},
  };
  auto server = quic::Server::bind(io.get_executor(), loopback(), server_config());
  ASSERT_TRUE(server) << server.error().message;
  run({[&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto client = co_await connect_to(*server, client_config());
      CO_ASSERT(client);
      auto accepted = co_await server->accept();
      CO_ASSERT(accepted);
      quic::Connection& closer = c.client_closes ? *client : *accepted;
      quic::Connection& peer = c.client_closes ? *accepted : *client;
      co_await closer.close(c.code, c.reason);
      auto seen = co_await peer.wait_closed();
      EXPECT_EQ(seen.origin, quic::CloseInfo::Origin::Peer) << c.what;
      EXPECT_TRUE(seen.application) << c.what;
      EXPECT_EQ(seen.code, c.code) << c.what;
      EXPECT_EQ(seen.reason, c.reason) << c.what;
      // The side that closed records the close as Local; the other side records Peer.
      auto mine = closer.close_reason();
      CO_ASSERT(mine);
      EXPECT_EQ(mine->origin, quic::CloseInfo::Origin::Local);
      // Every waiting operation of the peer now fails with the close.
      auto d = co_await peer.receive_datagram();
      CO_ASSERT(!d);
      EXPECT_EQ(d.error().kind, quic::ErrorKind::Closed);
      EXPECT_NE(d.error().message.find(c.reason), std::string::npos) << d.error().message;
      auto s = co_await peer.accept_uni();
      EXPECT_FALSE(s);
    }
  }});
}

TEST_F(QuicTest, IdleTimeoutEndsBothSides) {
  auto config = server_config();
  auto server = quic::Server::bind(io.get_executor(), loopback(), config);
  ASSERT_TRUE(server) << server.error().message;
  run({[&]() -> asio::awaitable<void> {
    auto cc = client_config();
    cc.transport.idle_timeout = 400ms;  // the shorter of both sides applies to both
    auto client = co_await connect_to(*server, cc);
    CO_ASSERT(client);
    auto accepted = co_await server->accept();
    CO_ASSERT(accepted);
    auto started = std::chrono::steady_clock::now();
    auto d = co_await client->receive_datagram();
    CO_ASSERT(!d);
    EXPECT_EQ(d.error().kind, quic::ErrorKind::IdleTimeout) << d.error().message;
    // The 300 ms lower bound sits under the 400 ms timeout to leave slack for timer precision.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(client->close_reason()->origin, quic::CloseInfo::Origin::IdleTimeout);
    auto server_side = co_await accepted->wait_closed();
    EXPECT_EQ(server_side.origin, quic::CloseInfo::Origin::IdleTimeout);
  }});
}

TEST_F(QuicTest, OversizedDatagramIsRefusedAndTheQueueKeepsMoving) {
  auto server = quic::Server::bind(io.get_executor(), loopback(), server_config());
  ASSERT_TRUE(server) << server.error().message;
  run({[&]() -> asio::awaitable<void> {
    auto client = co_await connect_to(*server, client_config());
    CO_ASSERT(client);
    auto accepted = co_await server->accept();
    CO_ASSERT(accepted);
    // The limit is checked only to lie between 1000 and 1200 bytes.
    std::size_t max = co_await accepted->max_datagram_size();
    EXPECT_GT(max, 1000u);
    EXPECT_LT(max, 1200u);
    struct Case {
      std::size_t size;
      bool accepted;
    } cases[] = {{max + 1, false}, {60'000, false}, {max, true}, {1, true}};
    for (const auto& c : cases) {
      std::vector<std::uint8_t> d(c.size, 0xab);
      auto r = co_await accepted->send_datagram(d);
      EXPECT_EQ(r.has_value(), c.accepted) << c.size;
      if (!r) {
        EXPECT_EQ(r.error().kind, quic::ErrorKind::TooLarge);
      }
    }
    // Both fitting datagrams arrive: nothing is stuck behind the refused ones.
    for (std::size_t expect : {max, std::size_t{1}}) {
      auto d = co_await client->receive_datagram();
      CO_ASSERT(d);
      EXPECT_EQ(d->size(), expect);
    }
    co_await client->close(0, "done");
  }});
}

TEST_F(QuicTest, PeerTakingNoDatagramsGetsNone) {
  auto config = server_config();
  // The server advertises a zero datagram frame size, so the client's limit is 0 and even one byte
  // is TooLarge.
  config.transport.max_datagram_frame_size = 0;
  auto server = quic::Server::bind(io.get_executor(), loopback(), config);
  ASSERT_TRUE(server) << server.error().message;
  run({[&]() -> asio::awaitable<void> {
    auto client = co_await connect_to(*server, client_config());
    CO_ASSERT(client);
    EXPECT_EQ(co_await client->max_datagram_size(), 0u);
    std::uint8_t one[1] = {1};
    auto r = co_await client->send_datagram(one);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, quic::ErrorKind::TooLarge);
    co_await client->close(0, "done");
  }});
}

// The timer wins the race (index 1), which cancels the receive. The datagram sent afterwards must
// still arrive through the next receive, and poll_datagram then finds nothing left.
TEST_F(QuicTest, CancelledWaitConsumesNothing) {
  auto server = quic::Server::bind(io.get_executor(), loopback(), server_config());
  ASSERT_TRUE(server) << server.error().message;
  run({[&]() -> asio::awaitable<void> {
    auto client = co_await connect_to(*server, client_config());
    CO_ASSERT(client);
    auto accepted = co_await server->accept();
    CO_ASSERT(accepted);
    // Race the datagram wait against a short timer, as a shutdown signal would.
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto raced = co_await (client->receive_datagram() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    std::uint8_t payload[3] = {1, 2, 3};
    CO_ASSERT(co_await accepted->send_datagram(payload));
    auto d = co_await client->receive_datagram();
    CO_ASSERT(d);
    EXPECT_EQ(d->size(), 3u);
    EXPECT_FALSE(co_await client->poll_datagram());
    co_await client->close(0, "done");
  }});
}

}  // namespace
}  // namespace quic_test
