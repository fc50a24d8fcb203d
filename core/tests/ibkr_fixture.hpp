// Helpers of the Interactive Brokers adapter tests: a session against the test TWS, and typed
// waits on its event channel.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <tessiv_core/ibkr/session.hpp>
#include <testkit/tws/fake_tws.hpp>

namespace ibkr_test {

namespace ib = tessiv_core::ibkr;
using namespace std::chrono_literals;

// Short timings so failures and periods show in milliseconds.
inline ib::IbkrOptions fast_options() {
  ib::IbkrOptions o;
  o.position_period = 50ms;
  o.cancel_timeout = 2s;
  o.client.handshake_timeout = 5s;
  o.client.request_timeout = 5s;
  return o;
}

inline tessiv_core::Config config_for(const std::string& address, std::optional<std::string> account = std::nullopt,
                                      bool allow_live = false) {
  tessiv_core::Config c;
  c.broker.broker_type = tessiv_core::BrokerType::Ibkr;
  c.broker.gateway_address = address;
  c.account.id = std::move(account);
  c.account.allow_live = allow_live;
  return c;
}

// True when `fields` (one received message) holds `value` among its fields.
inline bool has_field(const testkit::tws::Fields& fields, const std::string& value) {
  return std::find(fields.begin(), fields.end(), value) != fields.end();
}

// How many messages with this id the test TWS received.
inline std::size_t count_of(const testkit::tws::FakeTws& tws, int message_id) {
  const auto all = tws.received();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const auto& f) { return !f.empty() && f[0] == std::to_string(message_id); }));
}

// The next event of kind E, skipping the others; nothing when none comes within `limit`.
template <class E>
std::optional<E> next_event(tessiv_core::EventReceiver& rx, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::nullopt;
    auto ev = rx.recv_timeout(until - now);
    if (!ev) return std::nullopt;
    if (auto* e = std::get_if<E>(&ev->value)) return std::move(*e);
  }
}

// A connected session whose event threads run.
struct Running {
  tessiv_core::AppState state;
  std::shared_ptr<ib::IbkrHandle> handle;
  tessiv_core::EventReceiver events;
  std::thread feeder;

  // Disconnects and waits until every event thread has let go of the channel.
  ~Running() {
    if (handle) handle->disconnect();
    if (feeder.joinable()) feeder.join();
    while (events.recv_timeout(std::chrono::seconds(5))) {
    }
  }
};

inline std::unique_ptr<Running> start_session(const tessiv_core::Config& config,
                                              const ib::IbkrOptions& options = fast_options()) {
  auto session = ib::connect(config, options);
  if (!session) {
    ADD_FAILURE() << session.error().to_string();
    return nullptr;
  }
  auto stream = std::move(*session->streamer).start();
  if (!stream) {
    ADD_FAILURE() << stream.error().to_string();
    return nullptr;
  }
  auto handle = std::dynamic_pointer_cast<ib::IbkrHandle>(session->handle);
  return std::unique_ptr<Running>(
      new Running{std::move(session->state), std::move(handle), std::move(stream->events), std::move(stream->feeder)});
}

}  // namespace ibkr_test
