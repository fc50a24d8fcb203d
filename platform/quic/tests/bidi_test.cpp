/*
 * Tests that a bidirectional stream carries 10 MiB intact and that half-closing in either order
 * loses no data. The payload is a pattern computed from each byte's offset, so the reader checks
 * every byte without keeping a copy of what was sent.
 */
#include "quic_fixture.hpp"

namespace quic_test {
namespace {

constexpr std::size_t kTotal = 10 * 1024 * 1024;

// (i*131) mod 256 repeats every 256 bytes; XOR with i>>11 changes it every 2048, so shifted data
// is caught. For example, i=2 gives 262, which truncates to 6.
std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 11)); }

// Writes kTotal bytes of the pattern in uneven chunks.
asio::awaitable<bool> write_pattern(quic::Stream& s) {
  std::vector<std::uint8_t> chunk;
  std::size_t sent = 0, step = 1;
  while (sent < kTotal) {
    // Chunk sizes run from 1000 to 60999 and vary per step: step 1 gives 8919, step 2 gives 16838.
    // The last chunk is clipped to what remains.
    std::size_t n = std::min(kTotal - sent, 1000 + (step++ * 7919) % 60'000);
    chunk.resize(n);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(sent + i);
    if (!co_await s.write(chunk)) co_return false;
    sent += n;
  }
  co_return true;
}

// Reads to the peer's FIN, checking every byte against the pattern; returns the count.
asio::awaitable<std::size_t> read_pattern(quic::Stream& s) {
  std::vector<std::uint8_t> buf(32 * 1024);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    // A read error or a zero-length read (the peer's FIN) ends the loop. A mismatch returns 0, so
    // the caller's count check fails.
    if (!n || *n == 0) break;
    for (std::size_t i = 0; i < *n; ++i)
      if (buf[i] != byte_at(got + i)) co_return std::size_t{0};
    got += *n;
  }
  co_return got;
}

// The server echoes until the client's FIN, then finishes its own half. The client writes and
// reads at the same time; the && operator waits for both and yields the writer's bool.
TEST_F(QuicTest, BidirectionalEchoOfTenMegabytesWithClientHalfCloseFirst) {
  auto server = quic::Server::bind(io.get_executor(), loopback(), server_config());
  ASSERT_TRUE(server) << server.error().message;
  auto serve = [&]() -> asio::awaitable<void> {
    auto conn = co_await server->accept();
    CO_ASSERT(conn);
    auto s = co_await conn->accept_bidi();
    CO_ASSERT(s);
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t echoed = 0;
    for (;;) {
      auto n = co_await s->read_some(buf);
      CO_ASSERT(n);
      if (*n == 0) break;  // the client finished: echo is complete, finish ours
      CO_ASSERT(co_await s->write(std::span(buf.data(), *n)));
      echoed += *n;
    }
    EXPECT_EQ(echoed, kTotal);
    CO_ASSERT(co_await s->finish());
    // The server stays up until the client closes the connection.
    co_await conn->wait_closed();
  };
  auto client = [&]() -> asio::awaitable<void> {
    auto conn = co_await connect_to(*server, client_config());
    CO_ASSERT(conn);
    auto s = co_await conn->open_bidi();
    CO_ASSERT(s);
    std::size_t got = 0;
    using namespace asio::experimental::awaitable_operators;
    auto writer = [&]() -> asio::awaitable<bool> {
      bool ok = co_await write_pattern(*s);
      co_return ok && (co_await s->finish()).has_value();
    };
    auto reader = [&]() -> asio::awaitable<void> { got = co_await read_pattern(*s); };
    bool wrote = co_await (writer() && reader());
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got, kTotal);
    co_await conn->close(0, "done");
  };
  run({serve, client});
}

// The server sends a banner and finishes its half before reading anything. This checks that its
// read side still receives all 10 MiB after its write side is closed.
TEST_F(QuicTest, ServerHalfClosesFirstAndStillReadsEverything) {
  auto server = quic::Server::bind(io.get_executor(), loopback(), server_config());
  ASSERT_TRUE(server) << server.error().message;
  const std::string banner = "hello\n";
  auto serve = [&]() -> asio::awaitable<void> {
    auto conn = co_await server->accept();
    CO_ASSERT(conn);
    auto s = co_await conn->accept_bidi();
    CO_ASSERT(s);
    CO_ASSERT(co_await s->write(std::span(reinterpret_cast<const std::uint8_t*>(banner.data()), banner.size())));
    CO_ASSERT(co_await s->finish());
    EXPECT_EQ(co_await read_pattern(*s), kTotal);
    co_await conn->close(0, "done");
  };
  auto client = [&]() -> asio::awaitable<void> {
    auto conn = co_await connect_to(*server, client_config());
    CO_ASSERT(conn);
    auto s = co_await conn->open_bidi();
    CO_ASSERT(s);
    // The server has finished its half by the time we are done writing; ours is still open.
    CO_ASSERT(co_await write_pattern(*s));
    std::vector<std::uint8_t> head(banner.size());
    CO_ASSERT(co_await s->read_exact(head));
    EXPECT_EQ(std::string(head.begin(), head.end()), banner);
    std::uint8_t extra[1];
    auto end = co_await s->read_some(extra);
    CO_ASSERT(end);
    EXPECT_EQ(*end, 0u);  // the server's FIN
    CO_ASSERT(co_await s->finish());
    auto closed = co_await conn->wait_closed();  // the server closes once it has read all
    EXPECT_EQ(closed.origin, quic::CloseInfo::Origin::Peer);
  };
  run({serve, client});
}

}  // namespace
}  // namespace quic_test
