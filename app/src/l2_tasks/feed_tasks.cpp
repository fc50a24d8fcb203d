// The feed's smaller tasks: trade prints, RT volume, status texts, company data, limit bands.
// Each looks at its shutdown signal first, then at its channel, and handles one record fully
// before the next one.
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <platform/runtime/wakeup.hpp>

#include "tessiv2/combined_state.hpp"
#include "tessiv2/l2_tasks.hpp"

namespace tessiv2::l2_tasks {

namespace {

// One task's channel and its shutdown signal, with one wake-up for the two.
template <class T>
class Records {
 public:
  Records(const boost::asio::any_io_executor& ex, vessum::Receiver<T>& rx, Shutdown& shutdown)
      : rx_(rx), shutdown_(shutdown), wake_(ex) {
    rx_.wake_on_ready(wake_.listener());
    shutdown_.wake_on_change(wake_.listener());
  }

  // The channel's next record, or nothing when the task must end: shutdown signalled (or its
  // sender gone), or the channel closed and drained.
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      if (!shutdown_.sender_alive() || shutdown_.get()) co_return std::nullopt;
      if (auto v = rx_.try_receive()) co_return v;
      if (rx_.is_finished()) co_return std::nullopt;
      co_await wake_.wait();
    }
  }

 private:
  vessum::Receiver<T>& rx_;
  Shutdown& shutdown_;
  platform::runtime::Wakeup wake_;
};

}  // namespace

boost::asio::awaitable<void> trades_background(std::shared_ptr<AppHandle> app,
                                               vessum::Receiver<vessum::l2_types::TradeUpdate> trades,
                                               Shutdown shutdown) {
  const auto ex = co_await boost::asio::this_coro::executor;
  Records<vessum::l2_types::TradeUpdate> records(ex, trades, shutdown);
  for (;;) {
    auto trade = co_await records.next();
    if (!trade) co_return;
    TradeUpdatePayload p{std::move(trade->time), trade->price, trade->size, std::move(trade->exchange)};
    (void)app->emit_json("trade-update", to_json(p));
  }
}

boost::asio::awaitable<void> rtvolume_background(std::shared_ptr<CombinedState> state,
                                                 vessum::Receiver<vessum::l2_types::RtVolumeUpdate> rt_volume,
                                                 Shutdown shutdown) {
  const auto ex = co_await boost::asio::this_coro::executor;
  Records<vessum::l2_types::RtVolumeUpdate> records(ex, rt_volume, shutdown);
  for (;;) {
    auto rec = co_await records.next();
    if (!rec) co_return;
    // A figure of 0, below 0 or not a number is "not given" and keeps the stored one.
    if (rec->total_volume > 0.0) {
      auto v = co_await state->rt_total_volume.lock();
      *v = rec->total_volume;
    }
    if (rec->vwap > 0.0) {
      auto v = co_await state->rt_vwap.lock();
      *v = rec->vwap;
    }
  }
}

boost::asio::awaitable<void> info_background(std::shared_ptr<AppHandle> app, std::shared_ptr<CombinedState> state,
                                             vessum::Receiver<vessum::CompanyInfoRecord> info, Shutdown shutdown) {
  const auto ex = co_await boost::asio::this_coro::executor;
  Records<vessum::CompanyInfoRecord> records(ex, info, shutdown);
  for (;;) {
    auto rec = co_await records.next();
    // An absent triple means the feed found no company data: nothing more will come.
    if (!rec || !rec->has_value()) co_return;
    {
      auto stored = co_await state->company_info.lock();
      *stored = **rec;
    }
    (void)app->emit_json("company-info", to_json(**rec));
  }
}

boost::asio::awaitable<void> status_background(std::shared_ptr<AppHandle> app,
                                               vessum::Receiver<vessum::StatusRecord> status, Shutdown shutdown) {
  const auto ex = co_await boost::asio::this_coro::executor;
  Records<vessum::StatusRecord> records(ex, status, shutdown);
  for (;;) {
    auto text = co_await records.next();
    if (!text) co_return;
    (void)app->emit_json("depth-status", status_json(*text));
  }
}

boost::asio::awaitable<void> luld_background(std::shared_ptr<AppHandle> app, std::string symbol,
                                             std::shared_ptr<CombinedState> state,
                                             vessum::Receiver<vessum::luld::LuldUpdate> luld, Shutdown shutdown) {
  bool enabled = false;
  {
    auto config = co_await state->config.lock();
    enabled = config->l2.luld_enabled;
  }
  if (enabled) {
    {
      auto connected = co_await state->luld_connected.lock();
      *connected = true;
    }
    (void)app->emit_json("luld-connection-status", to_json(LuldConnectionStatusPayload{true}));
  }
  const auto ex = co_await boost::asio::this_coro::executor;
  Records<vessum::luld::LuldUpdate> records(ex, luld, shutdown);
  for (;;) {
    auto band = co_await records.next();
    if (!band) break;
    LuldUpdatePayload p{symbol, band->limit_up, band->limit_down, std::nullopt};
    (void)app->emit_json("luld-update", to_json(p));
  }
  {
    auto connected = co_await state->luld_connected.lock();
    *connected = false;
  }
  (void)app->emit_json("luld-connection-status", to_json(LuldConnectionStatusPayload{false}));
}

}  // namespace tessiv2::l2_tasks
