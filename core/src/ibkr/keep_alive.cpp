#include "keep_alive.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "tws_convert.hpp"

namespace tessiv_core::ibkr {

namespace tws = platform::tws;

namespace {

// How often the keep-alive, while it waits for TWS's answer, looks whether one came (and tries
// again a request that found the connection busy writing): the next silence counts from it.
constexpr std::chrono::milliseconds kKeepAliveLook{100};

// A thread of its own, so no request waiting on a hung TWS holds it back; the request itself
// never waits behind another one's write (it is tried again until it goes out, within the same
// limit). It holds the handle only while it looks: the session ends when its owner lets go of
// the handle, which then ends this thread too.
void keep_alive_thread(std::weak_ptr<IbkrHandle> session, std::shared_ptr<ShutdownSignal> shutdown,
                       [[maybe_unused]] EventSender events, std::chrono::milliseconds idle,
                       std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  bool waiting = false;       // for TWS's answer to a keep-alive request
  Clock::time_point asked{};  // since when
  bool written = false;       // that request went out
  Clock::duration wait = idle;
  while (!shutdown->wait_for(wait)) {
    const std::shared_ptr<IbkrHandle> handle = session.lock();
    if (!handle) break;
    auto client = handle->client();
    if (!client) break;
    // A connection that ended is reported by the order stream, with its reason; until that
    // stream runs, whatever uses the connection fails at once.
    if (!(*client)->is_connected()) break;
    const auto now = Clock::now();
    const auto heard = (*client)->last_received();
    if (waiting && heard >= asked) waiting = false;  // anything from TWS answers it
    if (!waiting) {
      if (now - heard < idle) {
        wait = heard + idle - now;
        continue;
      }
      waiting = true;
      asked = now;
      written = false;
    }
    const auto left = asked + limit - now;
    if (left <= Clock::duration::zero()) {
      const std::string reason = "TWS not answering: no reply to a keep-alive request within " +
                                 display_float(static_cast<double>(limit.count()) / 1000.0) + " s";
      // Nothing more for a TWS that may wake up later, before the session hears of the loss;
      // then the loss, before anything waiting learns of it, so its reason is the session's.
      (*client)->stop_orders();
      handle->connection_lost(reason);
      (*client)->abandon(reason);
      break;
    }
    if (!written) {
      auto sent = (*client)->request_current_time();
      if (!sent && sent.error().kind != tws::ErrorKind::Busy) break;  // stopped, or the connection ended
      written = sent.has_value();
    }
    wait = std::min<Clock::duration>(left, kKeepAliveLook);
  }
  ibkr_line("keep-alive thread exited");
}

}  // namespace

Result<void> start_keep_alive(const std::shared_ptr<IbkrHandle>& handle, EventSender events,
                              const IbkrOptions& options) {
  try {
    std::thread(keep_alive_thread, std::weak_ptr<IbkrHandle>(handle), handle->shutdown(), std::move(events),
                options.keep_alive_idle, options.keep_alive_limit)
        .detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(Error::io(std::string("could not start the keep-alive thread: ") + e.what()));
  }
}

}  // namespace tessiv_core::ibkr
