// What the trading tests against a test broker ask of a running session, whatever the broker: the
// page's events as they arrive, and the order log's end.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "tessiv2/order_logger.hpp"

namespace tessiv2::testing {

// The first event named `name`, from event `skip` on, whose payload satisfies `match`; nothing when
// none came within 30 s.
inline std::optional<nlohmann::json> wait_event(Harness& h, const std::string& name,
                                                const std::function<bool(const nlohmann::json&)>& match,
                                                std::size_t skip = 0) {
  std::optional<nlohmann::json> found;
  h.shell->wait_events(
      [&](const std::vector<platform::shell::MemoryShell::Event>& events) {
        for (std::size_t i = skip; i < events.size(); ++i) {
          if (events[i].name != name) continue;
          auto payload = nlohmann::json::parse(events[i].payload_json);
          if (match(payload)) {
            found = std::move(payload);
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30));
  return found;
}

// A watch on the running order log's end (it has written its queue); nothing without a log.
inline std::optional<order_logger::OrderLogger::EndWatch> order_log_end(Harness& h) {
  return block_on([](CombinedState& s) -> boost::asio::awaitable<std::optional<order_logger::OrderLogger::EndWatch>> {
    auto held = co_await s.order_logger.lock();
    if (!*held) co_return std::nullopt;
    co_return (*held)->end_watch();
  }(*h.state()));
}

}  // namespace tessiv2::testing
