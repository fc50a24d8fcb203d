// The end of a broker session, one routine for both ways a session ends: the trader's disconnect
// and a link that ended by itself (the adapter's stream reported the loss, or ended, while the
// session was not stopped). The session's traffic is stopped first, so that no order, cancel or
// close leaves once the page has been told the session is over, and nothing shows the session live
// after that.
#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tessiv2/shell_binding.hpp"
#include "trading/service.hpp"

namespace tessiv2::trading {

namespace {

// Longest wait for the adapter's own disconnect; the handle was stopped before, so nothing of the
// session goes out meanwhile, and a disconnect that takes longer finishes by itself.
constexpr std::chrono::milliseconds kDisconnectWait{3000};
constexpr std::chrono::milliseconds kDisconnectPoll{10};

}  // namespace

boost::asio::awaitable<void> stop_and_disconnect(std::shared_ptr<tessiv_core::BrokerHandle> handle) {
  if (!handle) co_return;
  handle->stop();
  // On a thread of its own: the blocking pool may be full of the session's stalled calls, and the
  // disconnect must not queue behind them.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([handle, done] {
      pthread_setname_np(pthread_self(), "broker-disconnect");
      try {
        handle->disconnect();
      } catch (const std::exception&) {
        // the session is stopped whatever the adapter's disconnect made of it
      }
      done->store(true);
    }).detach();
  } catch (const std::system_error&) {
    co_return;  // stopped already; the link goes with the handle's last reference
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kDisconnectWait;
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kDisconnectPoll);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
  }
}

// Awaited at once by the disconnect command and by the pump (through block_on), which hold the
// application handle and the state for longer.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<bool> end_session(AppHandle& app, CombinedState& s, const SessionStop* only,
                                         std::string status) {
  // 1. The session's stop signal: its pump and its commands see the end from here on. It is set
  // under the lock under which they send the session's events to the page, so each of those went
  // out before this, or never (send_while_session_lasts); the page hears of the end last. A lost
  // link ends only its own session, never one a disconnect or a newer connect put in its place.
  {
    auto held = co_await s.broker_session_stop.lock();
    if (only && held->get() != only) co_return false;
    if (*held) (*held)->store(true);
    held->reset();
  }
  // 2. The handle's traffic stops before anything else is waited for.
  std::shared_ptr<tessiv_core::BrokerHandle> handle;
  {
    auto held = co_await s.broker_handle.lock();
    handle = *held;
  }
  if (handle) handle->stop();
  {
    auto flag = co_await s.broker_stop.lock();
    *flag = true;
  }
  {
    auto flag = co_await s.broker_connected.lock();
    *flag = false;
  }
  // 3. The order log writes what it was given, then ends; the tunnel stops. Both before the
  // handle goes, so a new connect (refused while a handle is stored) cannot have put its own in.
  {
    std::optional<order_logger::OrderLogger> logger;
    {
      auto held = co_await s.order_logger.lock();
      logger = std::move(*held);
      held->reset();
    }
    if (logger) (void)logger->shutdown();
  }
  {
    std::optional<platform::runtime::WatchSender<bool>> tunnel;
    {
      auto held = co_await s.broker_tunnel_shutdown.lock();
      tunnel = std::move(*held);
      held->reset();
    }
    if (tunnel && *tunnel) tunnel->send(true);
  }
  // 4. The adapter's disconnect, waited for a few seconds at most.
  {
    auto disconnecting = stop_and_disconnect(handle);
    co_await std::move(disconnecting);
  }
  {
    auto held = co_await s.broker_handle.lock();
    if (!only || *held == handle) held->reset();
  }
  emit_connection_status(app, false, std::nullopt, status);
  co_return true;
}

// Awaited at once by the commands, the refresh and the pump, which hold the state.
boost::asio::awaitable<SessionRef> current_session(CombinedState& s) {
  SessionRef out;
  {
    auto held = co_await s.broker_session_stop.lock();
    out.stop = *held;
  }
  if (!out.stop) co_return out;
  auto held = co_await s.broker_handle.lock();
  out.handle = *held;
  co_return out;
}

boost::asio::awaitable<bool> send_while_session_lasts(CombinedState& s, const SessionStop* stop,
                                                      std::function<void()> send) {
  if (!stop) co_return false;
  auto held = co_await s.broker_session_stop.lock();
  if (stop->load()) co_return false;
  send();
  co_return true;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

std::string connection_lost_text(const std::string& reason) { return fmt::format("Connection lost: {}", reason); }

}  // namespace tessiv2::trading
