#include "quic_fixture.hpp"

#include <numeric>

namespace quic_test {
namespace {

// Deterministic payload bytes, so the receiver can check every byte.
std::vector<std::uint8_t> pattern(std::uint32_t seed, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return out;
}

std::vector<std::uint8_t> framed(std::uint32_t seq, std::size_t len) {
  auto body = pattern(seq, len);
  std::vector<std::uint8_t> out(4 + len);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

TEST_F(QuicTest, TenThousandDatagramsThenFiveHundredUniStreamsArriveIntact) {
  constexpr std::uint32_t kDatagrams = 10'000;
  constexpr std::uint32_t kStreams = 500;  // five times the client's stream limit
  constexpr std::uint32_t kWindow = 256;
  auto config = server_config();
  config.transport.keep_alive = 200ms;  // lets the datagram sender notice a lost tail
  auto server = quic::Server::bind(io.get_executor(), loopback(), config);
  ASSERT_TRUE(server) << server.error().message;

  auto serve = [&]() -> asio::awaitable<void> {
    auto conn = co_await server->accept();
    CO_ASSERT(conn);
    // Datagrams are never resent, so the sender stays within a window that the receiver
    // acknowledges over a stream: a starved receiver on a busy machine then slows the
    // sender instead of overflowing the socket buffer.
    auto credit = co_await conn->accept_bidi();
    CO_ASSERT(credit);
    std::uint32_t acked = 0;
    for (std::uint32_t i = 0; i < kDatagrams; ++i) {
      while (i - acked >= kWindow) {
        std::uint8_t b[4];
        CO_ASSERT(co_await credit->read_exact(b));
        acked = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      }
      auto d = pattern(i, 200);
      d[0] = static_cast<std::uint8_t>(i >> 8);
      d[1] = static_cast<std::uint8_t>(i);
      auto sent = co_await conn->send_datagram(d);
      CO_ASSERT(sent);
    }
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      auto s = co_await conn->open_uni();
      CO_ASSERT(s);
      auto frame = framed(i, 1 + (i * 37) % 3000);
      CO_ASSERT(co_await s->write(frame));
      CO_ASSERT(co_await s->finish());
    }
    co_await conn->wait_closed();
  };

  auto receive = [&]() -> asio::awaitable<void> {
    quic::ClientConfig cc = client_config();
    auto conn = co_await connect_to(*server, cc);
    CO_ASSERT(conn);
    auto credit = co_await conn->open_bidi();
    CO_ASSERT(credit);
    auto report = [&](std::uint32_t n) -> asio::awaitable<bool> {
      std::uint8_t b[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      co_return (co_await credit->write(b)).has_value();
    };
    CO_ASSERT(co_await report(0));
    for (std::uint32_t i = 0; i < kDatagrams; ++i) {
      if (i % 64 == 0 && i > 0) CO_ASSERT(co_await report(i));
      auto d = co_await conn->receive_datagram();
      CO_ASSERT(d);
      CO_ASSERT(d->size() == 200);
      std::uint32_t seq = (std::uint32_t{(*d)[0]} << 8) | (*d)[1];
      CO_ASSERT(seq == (i & 0xffff));
      auto expect = pattern(i, 200);
      CO_ASSERT(std::equal(d->begin() + 2, d->end(), expect.begin() + 2));
    }
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      auto s = co_await conn->accept_uni();
      CO_ASSERT(s);
      std::uint8_t len_bytes[4];
      CO_ASSERT(co_await s->read_exact(len_bytes));
      std::size_t len = (std::size_t{len_bytes[0]} << 24) | (std::size_t{len_bytes[1]} << 16) |
                        (std::size_t{len_bytes[2]} << 8) | len_bytes[3];
      CO_ASSERT(len == 1 + (i * 37) % 3000);
      std::vector<std::uint8_t> body(len);
      CO_ASSERT(co_await s->read_exact(body));
      CO_ASSERT(body == pattern(i, len));
    }
    co_await conn->close(0, "done");
  };
  run({serve, receive});
}

// The peer gets one more unidirectional stream for each one the application accepts, not for
// each one that arrives: a fast sender waits instead of piling up streams nobody has taken.
TEST_F(QuicTest, UniStreamCreditFollowsTheAcceptingApplication) {
  constexpr std::uint32_t kStreams = 300;
  constexpr std::uint32_t kLimit = 100;  // the client's default limit of peer streams
  auto server = quic::Server::bind(io.get_executor(), loopback(), server_config());
  ASSERT_TRUE(server) << server.error().message;
  std::atomic<std::uint32_t> opened{0};

  auto serve = [&]() -> asio::awaitable<void> {
    auto conn = co_await server->accept();
    CO_ASSERT(conn);
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      auto s = co_await conn->open_uni();
      CO_ASSERT(s);
      opened = i + 1;
      auto frame = framed(i, 16);
      CO_ASSERT(co_await s->write(frame));
      CO_ASSERT(co_await s->finish());
    }
    co_await conn->wait_closed();
  };

  auto receive = [&]() -> asio::awaitable<void> {
    auto conn = co_await connect_to(*server, client_config());
    CO_ASSERT(conn);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    auto wait_for_opened = [&](std::uint32_t n) -> asio::awaitable<bool> {
      for (int i = 0; i < 3000 && opened < n; ++i) {
        tick.expires_after(10ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_return opened >= n;
    };
    CO_ASSERT(co_await wait_for_opened(kLimit));
    // Every stream has arrived whole by now; none was accepted, so no further one may open.
    tick.expires_after(500ms);
    co_await tick.async_wait(asio::use_awaitable);
    CO_ASSERT(opened == kLimit);
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      auto s = co_await conn->accept_uni();
      CO_ASSERT(s);
      if (i == 0) CO_ASSERT(co_await wait_for_opened(kLimit + 1));
      std::uint8_t head[4];
      CO_ASSERT(co_await s->read_exact(head));
      std::vector<std::uint8_t> body(16);
      CO_ASSERT(co_await s->read_exact(body));
      CO_ASSERT(body == pattern(i, 16));
    }
    co_await conn->close(0, "done");
  };
  run({serve, receive});
}

}  // namespace
}  // namespace quic_test
