// The QUIC subscription task: connect, authenticate, subscribe, receive, reconnect.
#include "vessum/quic_client.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

#include "platform/quic/client.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/run_on.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/wakeup.hpp"
#include "platform/text/utf8.hpp"
#include "quic_client_control.hpp"
#include "control_reply.hpp"
#include "relay_feed.hpp"
#include "vessum/link_mark.hpp"

namespace vessum::quic_client {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using platform::runtime::WatchReceiver;
namespace quic = platform::quic;

namespace {

constexpr auto kReconnectDelay = std::chrono::seconds(3);
constexpr std::size_t kReaderSlack = 32;

constexpr relay::Log log{"vessum::quic_client"};
using relay::shutdown_moved;
using relay::shutdown_set;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Task {
  Subscription sub;
  std::shared_ptr<std::atomic<bool>> connected;
  FeedSenders senders;
  quic::TransportSettings transport;
};

// How an attempt ended: cleanly, or with an error text.
using Ended = tl::expected<void, std::string>;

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

// One length-prefixed frame of a server stream; true when the dispatch answered stop.
// Awaited at once: read_frame by receive_loop, which holds the router; receive_loop (through
// run_on, which resumes its caller only once the loop ended) and control_exchange (raced with the
// shutdown signal under `||`, which waits for the losing branch to end) by connect_and_run, which
// holds the connection and the control stream and whose caller owns the task.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
awaitable<bool> read_frame(relay::Router& router, quic::Stream stream) {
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
  co_return co_await router.route(body, "Failed to decode QUIC stream payload");
}

awaitable<Ended> receive_loop(Task& t, quic::Connection& conn) {
  auto ex = co_await asio::this_coro::executor;
  // A few records of slack between the readers and this loop: in a burst each side goes on
  // without a hand-over per record, and the backlog the connection grants stays small.
  auto [dtx, drx] = platform::runtime::make_channel<Datagram>(kReaderSlack);
  auto [stx, srx] = platform::runtime::make_channel<UniStream>(kReaderSlack);
  asio::co_spawn(ex, read_datagrams(conn, std::move(dtx)), asio::detached);
  asio::co_spawn(ex, accept_streams(conn, std::move(stx)), asio::detached);
  relay::Router router(log, "L2 QUIC seq gap", t.sub.l1_only, t.senders);
  auto& shutdown = t.sub.shutdown;
  platform::runtime::Wakeup wake(ex);
  drx.wake_on_ready(wake.listener());
  srx.wake_on_ready(wake.listener());
  shutdown.wake_on_change(wake.listener());
  for (;;) {
    // A race elsewhere may already have taken the signal's change: its value is what counts.
    if (!shutdown_set(shutdown) && !shutdown_moved(shutdown) && drx.size() == 0 && srx.size() == 0) {
      co_await wake.wait();
    }
    if (shutdown.has_changed()) co_await shutdown.changed();  // marks it seen
    if (shutdown_set(shutdown)) {
      log(spdlog::level::info, "L2 QUIC: shutdown signal for {}", t.sub.symbol);
      co_await conn.close(0, "shutdown");
      co_return Ended{};
    }
    if (auto d = drx.try_receive()) {
      if (!d->value) {
        log(spdlog::level::err, "QUIC datagram read error: {}", d->value.error().message);
        co_return tl::unexpected("QUIC datagram read error: " + d->value.error().message);
      }
      if (co_await router.route(*d->value, "Failed to decode QUIC datagram")) co_return Ended{};
      continue;
    }
    if (auto s = srx.try_receive()) {
      if (!s->value) {
        log(spdlog::level::err, "QUIC uni stream accept error: {}", s->value.error().message);
        co_return tl::unexpected("QUIC uni stream accept error: " + s->value.error().message);
      }
      if (co_await read_frame(router, std::move(*s->value))) co_return Ended{};
    }
  }
}

// Authentication and subscription on the control stream; an error text on failure.
awaitable<Ended> control_exchange(Task& t, quic::Stream& control) {
  const auto& sub = t.sub;
  if (auto w = co_await control.write(bytes_of(auth_line(sub.api_key))); !w)
    co_return tl::unexpected(w.error().message);
  auto reply = co_await read_line(control);
  if (!reply) co_return tl::unexpected(reply.error());
  if (!control_reply_accepted(*reply)) co_return tl::unexpected("QUIC auth failed: " + *reply);
  if (auto w = co_await control.write(bytes_of(subscribe_line(sub.symbol, sub.l1_only))); !w) {
    co_return tl::unexpected(w.error().message);
  }
  if (sub.luld_enabled) {
    if (auto w = co_await control.write(bytes_of(luld_line(sub.symbol))); !w)
      co_return tl::unexpected(w.error().message);
  }
  co_return Ended{};
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Name resolution blocks: it runs on a thread of its own, so that the executor of the task (which
// may be shared with other tasks) goes on meanwhile. The thread is left to finish by itself.
awaitable<tl::expected<ResolvedUrl, std::string>> resolve_aside(std::string url) {
  auto [tx, rx] = platform::runtime::make_channel<tl::expected<ResolvedUrl, std::string>>(1);
  try {
    std::thread([url, tx = std::move(tx)]() mutable {
      auto resolved = resolve_quic_url(url);
      (void)tx.try_send(resolved);
    }).detach();
  } catch (const std::system_error&) {
    co_return resolve_quic_url(url);  // no thread to be had: resolved here after all
  }
  auto got = co_await rx.receive();
  if (!got) co_return tl::unexpected(std::string("name resolution ended without an answer"));
  co_return std::move(*got);
}

// Awaited at once by run, which owns the task.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
awaitable<Ended> connect_and_run(Task& t) {
  auto ex = co_await asio::this_coro::executor;
  auto& shutdown = t.sub.shutdown;
  auto target = co_await resolve_aside(t.sub.url);
  if (!target) co_return tl::unexpected(target.error());

  quic::ClientConfig config{target->server_name, std::string(kAlpn), t.sub.tls.extra_ca_file, t.transport};
  auto woke = co_await (shutdown.changed() || quic::connect_first(ex, target->addresses, std::move(config)));
  if (woke.index() == 0 || shutdown_moved(shutdown) || shutdown_set(shutdown)) {
    co_return Ended{};  // given up, cleanly
  }
  auto& connected = std::get<1>(woke);
  if (!connected) co_return tl::unexpected(connected.error().message);
  quic::Connection conn = std::move(*connected);
  log(spdlog::level::info, "L2 QUIC: connected to {}", endpoint_text(conn.remote_endpoint()));

  auto control = co_await conn.open_bidi();
  if (!control) co_return tl::unexpected(control.error().message);
  // The exchange may be cut short by the shutdown signal (a relay that never answers).
  auto exchanged = co_await (shutdown.changed() || control_exchange(t, *control));
  if (exchanged.index() == 0) {
    if (shutdown_set(shutdown)) {
      log(spdlog::level::info, "L2 QUIC: shutdown signal for {}", t.sub.symbol);
      co_await conn.close(0, "shutdown");
      co_return Ended{};
    }
    co_return tl::unexpected(std::string("control exchange interrupted"));
  }
  if (auto& done = std::get<1>(exchanged); !done) co_return tl::unexpected(done.error());
  t.connected->store(true);
  log(spdlog::level::info, "{} QUIC: authenticated and subscribed to {}{}", t.sub.l1_only ? "L1" : "L2", t.sub.symbol,
      t.sub.luld_enabled ? " (with LULD)" : "");
  // The rows that follow are this connection's own: the consumer starts a new book here.
  {
    auto marking = relay::mark_link(t.senders, book::kLinkUp, std::string());
    co_await std::move(marking);
  }
  // Received on the connection's own strand: every stream and datagram operation then runs in
  // place instead of hopping between two strands for each record.
  auto ended = co_await platform::runtime::run_on(conn.executor(), receive_loop(t, conn));
  // Ends the readers still waiting on the connection (a no-op after the shutdown close).
  co_await conn.close(0, "");
  co_return ended;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

awaitable<void> run(Task t) {
  for (;;) {
    if (shutdown_set(t.sub.shutdown)) {
      log(spdlog::level::info, "L2 QUIC task: shutdown before connect for {}", t.sub.symbol);
      co_return;
    }
    std::string reason;
    if (auto ended = co_await connect_and_run(t); !ended) {
      reason = fmt::format("L2 QUIC connection error for {}: {}", t.sub.symbol, ended.error());
      log(spdlog::level::warn, "{}", reason);
    } else {
      reason = fmt::format("L2 QUIC: clean disconnect for {}", t.sub.symbol);
      log(spdlog::level::info, "{}", reason);
    }
    t.connected->store(false);
    if (shutdown_set(t.sub.shutdown)) co_return;
    // The consumer hears at once that there is no connection, and why: a lost one, and also a
    // first attempt that never connected.
    {
      auto marking = relay::mark_link(t.senders, book::kLinkDown, std::move(reason));
      co_await std::move(marking);
    }
    log(spdlog::level::info, "L2 QUIC disconnected for {}, reconnecting in 3s...", t.sub.symbol);
    auto woke = co_await (t.sub.shutdown.changed() || platform::runtime::sleep_for(kReconnectDelay));
    if (woke.index() == 0 || !t.sub.shutdown.sender_alive()) co_return;
  }
}

}  // namespace

// Awaited at once by control_exchange and the tunnel's read_reply (in a race under `||`, which
// waits for the losing branch to end), which hold the stream.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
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
  if (auto bad = platform::text::utf8_error(line)) co_return tl::unexpected(*bad);
  co_return line;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

quic::TransportSettings default_transport() {
  quic::TransportSettings s;
  s.idle_timeout = std::chrono::seconds(30);
  s.keep_alive = std::chrono::seconds(10);
  return s;
}

Started subscribe(asio::any_io_executor ex, Subscription sub) {
  return detail::start_feed(std::move(ex), std::move(sub), default_transport());
}

Started detail::start_feed(asio::any_io_executor ex, Subscription sub, quic::TransportSettings transport) {
  auto [senders, channels] = make_feed_channels();
  Task t{std::move(sub), channels.connected_flag, std::move(senders), transport};
  auto task = platform::runtime::spawn(ex, run(std::move(t)));
  return RunningFeed{std::move(channels), std::move(task)};
}

}  // namespace vessum::quic_client
