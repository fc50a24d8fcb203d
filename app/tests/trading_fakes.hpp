// Recording stand-ins of a broker session: a handle that writes down every call and answers
// what the test says, and a streamer whose event channel the test feeds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tessiv_core/broker.hpp>

#include "tessiv2/broker_connector.hpp"

namespace tessiv2::testing {

using tessiv_core::BrokerEvent;
using tessiv_core::Error;
using tessiv_core::Result;

// Holds calls of one kind as a peer that answers nothing does: while `on`, each call waits until
// the test releases it (or `limit` passes), whatever the session does meanwhile, as a request
// stalled on a deaf TWS gives up only by its own timeout.
class Hold {
 public:
  std::atomic<bool> on{false};
  std::chrono::milliseconds limit{40000};

  // Inside the fake call.
  void pass() {
    if (!on.load()) return;
    std::unique_lock lk(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lk, limit, [&] { return released_; });
  }
  // Waits (up to 30 s) until `n` calls are held.
  bool wait_held(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return held_ >= n; });
  }
  // Lets every held call go on, and every later one pass.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

class FakeHandle : public tessiv_core::BrokerHandle {
 public:
  explicit FakeHandle(std::string name = "ibkr") : name_(std::move(name)) {}

  // What the calls answer; change before the call.
  Result<std::string> reply = std::string("OK 1");
  Result<void> outcome = {};
  Result<std::vector<tessiv_core::SymbolSuggest>> suggestions = std::vector<tessiv_core::SymbolSuggest>{};
  Result<tessiv_core::Instrument> instrument = tl::unexpected(Error::http("no such instrument"));
  Result<std::vector<tessiv_core::Position>> positions = std::vector<tessiv_core::Position>{};
  Result<std::vector<tessiv_core::Order>> orders = std::vector<tessiv_core::Order>{};
  // Runs inside get_positions (on the blocking pool), for a test that holds a fetch up.
  std::function<void()> before_positions;
  // While set, place_order waits (as a request stalled on the wire) until the handle is stopped,
  // then answers as an adapter does for an aborted request; never longer than `stall_limit`.
  std::atomic<bool> stall_orders{false};
  std::chrono::milliseconds stall_limit{40000};
  // Calls held until the test lets them go, whatever the session does meanwhile.
  Hold searches;     // search_symbol
  Hold switches;     // switch_account
  Hold fetches;      // get_positions
  Hold disconnects;  // disconnect (after the call is written down)

  Result<std::string> place_order(const std::string& symbol, const std::string& side, const std::string& order_type,
                                  double quantity, std::optional<double> price, const std::string& tif,
                                  std::optional<std::string> position_effect,
                                  std::optional<std::string> instrument_id) override {
    record(fmt::format("place_order {} {} {} {} {} {} {} {}", symbol, side, order_type, quantity,
                       price ? fmt::format("{}", *price) : "-", tif, position_effect.value_or("-"),
                       instrument_id.value_or("-")));
    if (stall_orders.load()) {
      std::unique_lock lk(stop_mu_);
      ++stalled_;
      stop_cv_.notify_all();
      if (stop_cv_.wait_for(lk, stall_limit, [&] { return stops_ > 0; })) {
        return tl::unexpected(Error::broker("Order aborted: the broker session has ended"));
      }
    }
    return reply;
  }
  Result<std::string> cancel_order(const std::string& account_id, const std::string& chain) override {
    record(fmt::format("cancel_order {} {}", account_id, chain));
    return reply;
  }
  Result<std::string> close_position(const std::string& code, const std::string& symbol) override {
    record(fmt::format("close_position {} {}", code, symbol));
    return reply;
  }
  Result<std::vector<tessiv_core::SymbolSuggest>> search_symbol(const std::string& q) override {
    record("search_symbol " + q);
    searches.pass();
    return suggestions;
  }
  Result<tessiv_core::Instrument> get_instrument_info(const std::string& symbol) override {
    record("get_instrument_info " + symbol);
    return instrument;
  }
  Result<void> switch_account(const std::string& id) override {
    record("switch_account " + id);
    switches.pass();
    return outcome;
  }
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
    std::string all;
    for (const auto& s : symbols) all += " " + s;
    record("subscribe_quotes" + all);
    return outcome;
  }
  Result<std::vector<tessiv_core::Position>> get_positions() override {
    record("get_positions");
    if (before_positions) before_positions();
    fetches.pass();
    return positions;
  }
  Result<std::vector<tessiv_core::Order>> get_orders() override {
    record("get_orders");
    return orders;
  }
  std::string_view broker_name() const override { return name_; }
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override {
    record("request_order_history");
    history_window = {from_ms, to_ms};
    return {};
  }
  Result<void> request_short_locate(const std::string& symbol, std::int64_t qty, const std::string& dest) override {
    record(fmt::format("request_short_locate {} {} {}", symbol, qty, dest));
    return outcome;
  }
  Result<void> accept_short_locate(const std::string& id) override {
    record("accept_short_locate " + id);
    return outcome;
  }
  Result<void> decline_short_locate(const std::string& id) override {
    record("decline_short_locate " + id);
    return outcome;
  }
  void disconnect() override {
    {
      std::lock_guard lk(stop_mu_);
      stopped_before_disconnect = stops_ > 0;
    }
    record("disconnect");
    disconnects.pass();
  }
  // Counted apart from the calls, which list the broker requests.
  void stop() noexcept override {
    std::lock_guard lk(stop_mu_);
    ++stops_;
    stop_cv_.notify_all();
  }
  int stops() const {
    std::lock_guard lk(stop_mu_);
    return stops_;
  }
  // Waits (up to 30 s) until `n` place_order calls are stalled.
  bool wait_stalled(int n) {
    std::unique_lock lk(stop_mu_);
    return stop_cv_.wait_for(lk, std::chrono::seconds(30), [&] { return stalled_ >= n; });
  }
  bool stopped_before_disconnect = false;

  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  std::pair<std::int64_t, std::int64_t> history_window{0, 0};

 private:
  void record(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  std::string name_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  mutable std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  int stops_ = 0;
  int stalled_ = 0;
};

// The test keeps the sending end; start() hands the pump the receiving end.
class FakeStreamer : public tessiv_core::BrokerStreamer {
 public:
  FakeStreamer() {
    auto [tx, rx] = tessiv_core::make_event_channel();
    sender_ = std::make_shared<tessiv_core::EventSender>(std::move(tx));
    receiver_ = std::make_unique<tessiv_core::EventReceiver>(std::move(rx));
  }
  Result<tessiv_core::EventStream> start() && override {
    if (fail_start) return tl::unexpected(Error::config("stream refused"));
    return tessiv_core::EventStream{std::move(*receiver_), std::thread()};
  }
  std::shared_ptr<tessiv_core::EventSender> sender() const { return sender_; }
  bool fail_start = false;

 private:
  std::shared_ptr<tessiv_core::EventSender> sender_;
  std::unique_ptr<tessiv_core::EventReceiver> receiver_;
};

// One scripted broker: each connect hands out a new session with the handle given and a fresh
// streamer whose sender the test can reach.
struct FakeBroker {
  std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();
  tessiv_core::AppState initial;
  std::optional<Error> refuse;
  std::mutex mu;
  std::vector<std::shared_ptr<tessiv_core::EventSender>> senders;
  std::vector<tessiv_core::Config> configs;
  int connects = 0;

  trading::BrokerConnector connector() {
    return [this](const tessiv_core::Config& config) -> Result<tessiv_core::BrokerSession> {
      std::lock_guard lk(mu);
      ++connects;
      configs.push_back(config);
      if (refuse) return tl::unexpected(*refuse);
      auto streamer = std::make_unique<FakeStreamer>();
      senders.push_back(streamer->sender());
      return tessiv_core::BrokerSession{initial, handle, std::move(streamer)};
    };
  }
  std::shared_ptr<tessiv_core::EventSender> sender(std::size_t i) {
    std::lock_guard lk(mu);
    return senders.at(i);
  }
};

}  // namespace tessiv2::testing
