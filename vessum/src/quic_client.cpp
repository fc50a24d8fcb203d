// The QUIC subscription task: connect, authenticate, subscribe, receive, reconnect.
#include "vessum/quic_client.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <fmt/format.h>
#include <spdlog/common.h>
#include <variant>

#include "platform/quic/client.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/task.hpp"
#include "vessum/log.hpp"
#include "quic_client_utf8.hpp"

namespace vessum::quic_client {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using platform::runtime::WatchReceiver;
namespace quic = platform::quic;

namespace {

constexpr auto kReconnectDelay = std::chrono::seconds(3);

template <typename... Args>
void log(spdlog::level::level_enum lvl, fmt::format_string<Args...> f, Args&&... args) {
  vessum::log::write(lvl, "vessum::quic_client", fmt::format(f, std::forward<Args>(args)...));
}

// Depth and snapshot messages: what a level-1 feed has no consumer for.
bool carries_depth(const l2_types::L2Message& m) {
  return std::holds_alternative<l2_types::L2Message::Depth>(m.kind) ||
         std::holds_alternative<l2_types::L2Message::Snapshot>(m.kind);
}

bool shutdown_set(const WatchReceiver<bool>& s) { return !s.sender_alive() || s.get(); }
bool shutdown_moved(const WatchReceiver<bool>& s) { return s.has_changed() || !s.sender_alive(); }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Task {
  std::string url;
  std::string symbol;
  std::optional<std::string> api_key;
  bool luld_enabled = false;
  bool l1_only = false;
  WatchReceiver<bool> shutdown;
  std::shared_ptr<std::atomic<bool>> connected;
  FeedSenders senders;
  RelayTls tls;
};

// How an attempt ended: cleanly (nothing), or with an error text.
using Ended = std::optional<std::string>;

// What the two readers hand to the receive loop.
struct Datagram {
  quic::Result<std::vector<std::uint8_t>> value;
};
struct UniStream {
  quic::Result<quic::Stream> value;
};

// The receive loop waits on these without taking anything, so that it can look at its three
// sources in a fixed order (shutdown, datagrams, streams) once something is there.
awaitable<void> read_datagrams(quic::Connection conn, platform::runtime::Sender<Datagram> tx) {
  for (;;) {
    // (Kept out of a braced initialiser: GCC 12 destroys such co_await results twice.)
    auto r = co_await conn.receive_datagram();
    Datagram d{std::move(r)};
    const bool failed = !d.value.has_value();
    if (!co_await tx.send(std::move(d)) || failed) co_return;
  }
}

awaitable<void> accept_streams(quic::Connection conn, platform::runtime::Sender<UniStream> tx) {
  for (;;) {
    auto r = co_await conn.accept_uni();
    UniStream s{std::move(r)};
    const bool failed = !s.value.has_value();
    if (!co_await tx.send(std::move(s)) || failed) co_return;
  }
}

// Decodes one payload and routes it; true when the dispatch answered stop.
awaitable<bool> route(Task& t, std::span<const std::uint8_t> payload, std::uint64_t& last_seq, bool from_stream) {
  auto env = l2_types::decode_envelope(payload);
  if (!env) {
    if (from_stream) {
      log(spdlog::level::debug, "Failed to decode QUIC stream payload: {}", env.error().message);
    } else {
      log(spdlog::level::debug, "Failed to decode QUIC datagram: {}", env.error().message);
    }
    co_return false;
  }
  track_sequence(env->seq, last_seq);
  // A level-1 feed has no depth consumer: stray depth records are dropped, never a stop.
  if (t.l1_only && carries_depth(env->message)) co_return false;
  co_return co_await dispatch_l2_message(std::move(env->message), t.senders);
}

// One length-prefixed frame of a server stream; true when the dispatch answered stop.
awaitable<bool> read_frame(Task& t, quic::Stream stream, std::uint64_t& last_seq) {
  std::array<std::uint8_t, 4> head{};
  if (!co_await stream.read_exact(head)) co_return false;
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (n > kMaxFrameLength) {
    log(spdlog::level::warn, "QUIC reliable stream payload too large: {} bytes", n);
    co_return false;
  }
  std::vector<std::uint8_t> body(n);
  if (!co_await stream.read_exact(body)) co_return false;
  co_return co_await route(t, body, last_seq, true);
}

awaitable<Ended> receive_loop(Task& t, quic::Connection& conn) {
  auto ex = co_await asio::this_coro::executor;
  auto [dtx, drx] = platform::runtime::make_channel<Datagram>(1);
  auto [stx, srx] = platform::runtime::make_channel<UniStream>(1);
  asio::co_spawn(ex, read_datagrams(conn, std::move(dtx)), asio::detached);
  asio::co_spawn(ex, accept_streams(conn, std::move(stx)), asio::detached);
  std::uint64_t last_seq = 0;
  for (;;) {
    // A race elsewhere may already have taken the signal's change: its value is what counts.
    if (!shutdown_set(t.shutdown) && !shutdown_moved(t.shutdown) && drx.size() == 0 && srx.size() == 0) {
      co_await (t.shutdown.changed() || drx.ready() || srx.ready());
    }
    if (t.shutdown.has_changed()) co_await t.shutdown.changed();  // marks it seen
    if (shutdown_set(t.shutdown)) {
      log(spdlog::level::info, "L2 QUIC: shutdown signal for {}", t.symbol);
      co_await conn.close(0, "shutdown");
      co_return std::nullopt;
    }
    if (auto d = drx.try_receive()) {
      if (!d->value) {
        log(spdlog::level::err, "QUIC datagram read error: {}", d->value.error().message);
        co_return "QUIC datagram read error: " + d->value.error().message;
      }
      if (co_await route(t, *d->value, last_seq, false)) co_return std::nullopt;
      continue;
    }
    if (auto s = srx.try_receive()) {
      if (!s->value) {
        log(spdlog::level::err, "QUIC uni stream accept error: {}", s->value.error().message);
        co_return "QUIC uni stream accept error: " + s->value.error().message;
      }
      if (co_await read_frame(t, std::move(*s->value), last_seq)) co_return std::nullopt;
    }
  }
}

// Authentication and subscription on the control stream; an error text on failure.
awaitable<Ended> control_exchange(Task& t, quic::Stream& control) {
  if (auto w = co_await control.write(bytes_of(auth_line(t.api_key))); !w) co_return w.error().message;
  auto reply = co_await read_line(control);
  if (!reply) co_return reply.error();
  if (!auth_accepted(*reply)) co_return "QUIC auth failed: " + *reply;
  if (auto w = co_await control.write(bytes_of(subscribe_line(t.symbol, t.l1_only))); !w) co_return w.error().message;
  if (t.luld_enabled) {
    if (auto w = co_await control.write(bytes_of(luld_line(t.symbol))); !w) co_return w.error().message;
  }
  co_return std::nullopt;
}

awaitable<Ended> connect_and_run(Task& t) {
  auto ex = co_await asio::this_coro::executor;
  auto target = resolve_quic_url(t.url);
  if (!target) co_return target.error();

  // Every resolved address in turn, each from a socket of its own family.
  quic::Connection conn;
  std::string last_error;
  for (const auto& remote : target->addresses) {
    const asio::ip::udp::endpoint local(
        remote.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address_v4::any(), 0);
    quic::ClientConfig config{target->server_name, std::string(kAlpn), t.tls.extra_ca_file, {}};
    auto woke = co_await (t.shutdown.changed() || quic::connect(ex, local, remote, std::move(config)));
    if (woke.index() == 0 || shutdown_moved(t.shutdown) || shutdown_set(t.shutdown)) {
      co_return std::nullopt;  // given up, cleanly
    }
    auto& result = std::get<1>(woke);
    if (result) {
      conn = std::move(*result);
      break;
    }
    last_error = result.error().message;
  }
  if (!conn.valid()) co_return last_error;
  log(spdlog::level::info, "L2 QUIC: connected to {}", endpoint_text(conn.remote_endpoint()));

  auto control = co_await conn.open_bidi();
  if (!control) co_return control.error().message;
  // The exchange may be cut short by the shutdown signal (a relay that never answers).
  auto exchanged = co_await (t.shutdown.changed() || control_exchange(t, *control));
  if (exchanged.index() == 0) {
    if (shutdown_set(t.shutdown)) {
      log(spdlog::level::info, "L2 QUIC: shutdown signal for {}", t.symbol);
      co_await conn.close(0, "shutdown");
      co_return std::nullopt;
    }
    co_return "control exchange interrupted";
  }
  if (auto err = std::get<1>(exchanged)) co_return err;
  t.connected->store(true);
  log(spdlog::level::info, "{} QUIC: authenticated and subscribed to {}{}", t.l1_only ? "L1" : "L2", t.symbol,
      t.luld_enabled ? " (with LULD)" : "");
  auto ended = co_await receive_loop(t, conn);
  // Ends the readers still waiting on the connection (a no-op after the shutdown close).
  co_await conn.close(0, "");
  co_return ended;
}

awaitable<void> run(Task t) {
  for (;;) {
    if (shutdown_set(t.shutdown)) {
      log(spdlog::level::info, "L2 QUIC task: shutdown before connect for {}", t.symbol);
      co_return;
    }
    if (auto err = co_await connect_and_run(t)) {
      log(spdlog::level::warn, "L2 QUIC connection error for {}: {}", t.symbol, *err);
    } else {
      log(spdlog::level::info, "L2 QUIC: clean disconnect for {}", t.symbol);
    }
    t.connected->store(false);
    if (shutdown_set(t.shutdown)) co_return;
    log(spdlog::level::info, "L2 QUIC disconnected for {}, reconnecting in 3s...", t.symbol);
    auto woke = co_await (t.shutdown.changed() || platform::runtime::sleep_for(kReconnectDelay));
    if (woke.index() == 0 || !t.shutdown.sender_alive()) co_return;
  }
}

}  // namespace

awaitable<tl::expected<std::string, std::string>> read_line(quic::Stream& stream) {
  std::string line;
  line.reserve(256);
  for (;;) {
    std::array<std::uint8_t, 1> byte{};
    auto r = co_await stream.read_exact(byte);
    if (!r) co_return tl::unexpected("read_line failed: " + r.error().message);
    if (byte[0] == '\n') break;
    line.push_back(static_cast<char>(byte[0]));
    if (line.size() > kMaxLineLength) co_return tl::unexpected(std::string("Response too large"));
  }
  if (auto bad = utf8_error(line)) co_return tl::unexpected(*bad);
  co_return line;
}

FeedChannels subscribe(asio::any_io_executor ex, std::string url, std::string symbol,
                       std::optional<std::string> api_key, bool luld_enabled, bool l1_only,
                       WatchReceiver<bool> shutdown, RelayTls tls) {
  auto [senders, channels] = make_feed_channels();
  Task t{std::move(url), std::move(symbol), std::move(api_key), luld_enabled, l1_only, std::move(shutdown),
         channels.connected_flag, std::move(senders), std::move(tls)};
  platform::runtime::spawn(ex, run(std::move(t)));
  return std::move(channels);
}

}  // namespace vessum::quic_client
