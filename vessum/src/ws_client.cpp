// The WebSocket feed task: connect, subscribe, read, route, reconnect.
#include "vessum/ws_client.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <platform/text/json_text.hpp>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/wakeup.hpp"
#include "relay_feed.hpp"
#include "vessum/link_mark.hpp"
#include "ws_client_conn.hpp"
#include "ws_client_url.hpp"

namespace vessum::ws_client {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using platform::runtime::WatchReceiver;

namespace {

constexpr auto kReconnectDelay = std::chrono::seconds(5);
constexpr std::size_t kReaderSlack = 32;

constexpr relay::Log log{"vessum::ws_client"};
using relay::shutdown_moved;
using relay::shutdown_set;

struct Feed {
  Subscription sub;         // sub.url as configured, without the key: the only form that is logged
  std::string request_url;  // with the key
  std::shared_ptr<std::atomic<bool>> connected;
  FeedSenders senders;
  detail::Timeouts timeouts;
};

using Outcome = tl::expected<void, std::string>;

enum class StreamEnd { Reconnect, End };

// How a connection's streaming ended, and for a reconnect why (the consumer is told).
struct Streamed {
  StreamEnd end = StreamEnd::End;
  std::string reason;
};

using FrameTx = platform::runtime::Sender<detail::Frame>;
using FrameRx = platform::runtime::Receiver<detail::Frame>;

// Reads frames ahead of the feed task, so that the task can look at its shutdown signal between
// frames and while the relay is silent.
awaitable<void> read_frames(std::shared_ptr<detail::Connection> conn, FrameTx tx) {
  for (;;) {
    auto frame = co_await conn->read();
    const bool last = frame.kind == detail::Frame::Kind::Closed || frame.kind == detail::Frame::Kind::Error;
    if (!co_await tx.send(std::move(frame)) || last) co_return;
  }
}

// Waits out the pause before the next attempt; true when the shutdown signal moved meanwhile.
// Awaited at once by run_feed and stream, whose frames hold the feed, the router and the frame.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
awaitable<bool> pause_interrupted(WatchReceiver<bool>& shutdown) {
  if (!shutdown.sender_alive()) co_return true;
  auto r = co_await (shutdown.changed() || platform::runtime::sleep_for(kReconnectDelay));
  co_return r.index() == 0;
}

// True when the dispatch answered stop (a needed receiver is gone).
awaitable<bool> handle_binary(relay::Router& router, const std::string& payload) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  co_return co_await router.route(bytes, "Failed to decode msgpack L2 message");
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

void handle_text(detail::Connection& conn, const std::string& text, bool& pong_due) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return;
  const auto type = json.is_object() ? json.find("type") : json.end();
  if (json.is_object() && type != json.end() && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t == "Ping") {
      pong_due = true;
      return;
    }
    if (t == "Status") {
      log(spdlog::level::debug, "L2 WS status message: {}", text);
      return;
    }
  }
  (void)conn;
  log(spdlog::level::debug, "L2 WS unknown text message: {}", text);
}

// Streaming: ends with End when the task must end, Reconnect (and why) when the connection was lost.
// Awaited at once by run_feed, which owns the feed.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
awaitable<Streamed> stream(Feed& f, std::shared_ptr<detail::Connection> conn) {
  auto ex = co_await asio::this_coro::executor;
  // A few frames of slack: in a burst the reader goes on without a hand-over per frame.
  auto [tx, rx] = platform::runtime::make_channel<detail::Frame>(kReaderSlack);
  asio::co_spawn(ex, read_frames(conn, std::move(tx)), asio::detached);
  relay::Router router(log, "L2 seq gap", f.sub.l1_only, f.senders);
  auto& shutdown = f.sub.shutdown;
  platform::runtime::Wakeup wake(ex);
  rx.wake_on_ready(wake.listener());
  shutdown.wake_on_change(wake.listener());
  for (;;) {
    // A race elsewhere may already have taken the signal's change: its value is what counts.
    if (!shutdown_set(shutdown) && !shutdown_moved(shutdown) && rx.size() == 0) co_await wake.wait();
    if (shutdown.has_changed()) co_await shutdown.changed();  // marks it seen
    if (shutdown_set(shutdown)) {
      log(spdlog::level::info, "L2 WS task: shutdown signal for {}, closing", f.sub.symbol);
      co_await conn->close();
      co_return Streamed{};
    }
    auto frame = rx.try_receive();
    if (!frame) continue;
    switch (frame->kind) {
      case detail::Frame::Kind::Binary:
        if (co_await handle_binary(router, frame->data)) {
          log(spdlog::level::debug, "Receiver dropped, closing WS");
          co_await conn->close();
          co_return Streamed{};
        }
        break;
      case detail::Frame::Kind::Text: {
        bool pong_due = false;
        handle_text(*conn, frame->data, pong_due);
        if (pong_due) (void)co_await conn->send_text(std::string(kPongText));
        break;
      }
      case detail::Frame::Kind::Closed:
        co_return Streamed{StreamEnd::Reconnect, "L2 WS connection closed by the relay"};
      case detail::Frame::Kind::Error: {
        std::string reason = fmt::format("L2 WS error: {}", frame->data);
        log(spdlog::level::err, "{}", reason);
        co_return Streamed{StreamEnd::Reconnect, std::move(reason)};
      }
    }
  }
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

awaitable<void> run_feed(Feed f) {
  auto ex = co_await asio::this_coro::executor;
  const auto url = parse_ws_url(f.request_url);
  for (;;) {
    if (shutdown_set(f.sub.shutdown)) {
      log(spdlog::level::info, "L2 WS task: shutdown before connect for {}", f.sub.symbol);
      co_return;
    }
    auto conn = std::make_shared<detail::Connection>(ex, f.timeouts);
    Outcome connected;
    if (!url) {
      connected = tl::unexpected(url.error());
    } else {
      // The attempt runs beside the task (on the task's own strand, never cancelled: the
      // shutdown signal ends it by closing the connection).
      auto [tx, rx] = platform::runtime::make_channel<Outcome>(1);
      asio::co_spawn(
          ex,
          [](std::shared_ptr<detail::Connection> c, WsUrl u, RelayTls tls,
             platform::runtime::Sender<Outcome> out) -> awaitable<void> {
            auto result = co_await c->connect(u, tls);
            co_await out.send(std::move(result));
          }(conn, *url, f.sub.tls, std::move(tx)),
          asio::detached);
      auto woke = co_await (f.sub.shutdown.changed() || rx.ready());
      if (woke.index() == 0 || shutdown_moved(f.sub.shutdown) || shutdown_set(f.sub.shutdown)) {
        conn->abort();
        log(spdlog::level::info, "L2 WS task: shutdown during connect for {}", f.sub.symbol);
        co_return;
      }
      connected = rx.try_receive().value_or(tl::unexpected(std::string("connect attempt ended without an answer")));
    }

    // Requests are named before they are awaited (GCC 12 mishandles temporaries in co_await).
    std::string request = subscribe_text(f.sub.symbol, f.sub.l1_only);
    if (!connected) {
      std::string reason = fmt::format("L2 WS connect failed ({}): {}", f.sub.url, connected.error());
      log(spdlog::level::warn, "{}", reason);
      // The consumer hears at once that this attempt did not connect, and why.
      auto marking = relay::mark_link(f.senders, book::kLinkDown, std::move(reason));
      co_await std::move(marking);
    } else if (auto sent = co_await conn->send_text(std::move(request)); !sent) {
      std::string reason = fmt::format("L2 WS subscribe send failed: {}", sent.error());
      log(spdlog::level::warn, "{}", reason);
      {
        auto marking = relay::mark_link(f.senders, book::kLinkDown, std::move(reason));
        co_await std::move(marking);
      }
      const bool stop = co_await pause_interrupted(f.sub.shutdown);
      conn->abort();
      if (stop) co_return;
      continue;
    } else {
      if (f.sub.luld_enabled) {
        std::string luld_request = luld_text(f.sub.symbol);
        if (auto luld = co_await conn->send_text(std::move(luld_request)); !luld) {
          log(spdlog::level::warn, "L2 WS LULD subscribe send failed: {}", luld.error());
        }
      }
      f.connected->store(true);
      log(spdlog::level::info, "{} WS connected, subscribed to {}{}", f.sub.l1_only ? "L1" : "L2", f.sub.symbol,
          f.sub.luld_enabled ? " (with LULD)" : "");
      // The rows that follow are this connection's own: the consumer starts a new book here.
      {
        auto marking = relay::mark_link(f.senders, book::kLinkUp, std::string());
        co_await std::move(marking);
      }
      auto outcome = co_await stream(f, conn);
      f.connected->store(false);
      conn->abort();
      if (outcome.end == StreamEnd::End) co_return;
      // The consumer hears of the loss at once, not only when the next connection is made.
      auto marking = relay::mark_link(f.senders, book::kLinkDown, std::move(outcome.reason));
      co_await std::move(marking);
    }
    conn->abort();
    log(spdlog::level::info, "L2 WS disconnected for {}, reconnecting in 5s...", f.sub.symbol);
    if (co_await pause_interrupted(f.sub.shutdown)) co_return;
  }
}

}  // namespace

std::string subscribe_text(std::string_view symbol, bool l1_only) {
  return std::string(R"({"action":")") + (l1_only ? "subscribe_l1" : "subscribe") + R"(","symbol":)" +
         platform::text::json::string_literal(symbol) + "}";
}

std::string luld_text(std::string_view symbol) {
  return R"({"action":"subscribe_luld","symbol":)" + platform::text::json::string_literal(symbol) + "}";
}

Started subscribe(boost::asio::any_io_executor ex, Subscription sub) {
  return detail::start_feed(std::move(ex), std::move(sub), {});
}

Started detail::start_feed(boost::asio::any_io_executor ex, Subscription sub, Timeouts timeouts) {
  if (auto ok = check_key_transport(sub.url, sub.api_key); !ok) {
    log(spdlog::level::warn, "L2 WS feed for {} not started: {}", sub.symbol, ok.error());
    return tl::unexpected(ok.error());
  }
  auto [senders, channels] = make_feed_channels();
  auto request = request_url(sub.url, sub.api_key);
  Feed f{std::move(sub), std::move(request), channels.connected_flag, std::move(senders), timeouts};
  auto task = platform::runtime::spawn(ex, run_feed(std::move(f)));
  return RunningFeed{std::move(channels), std::move(task)};
}

}  // namespace vessum::ws_client
