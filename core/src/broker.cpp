/*
 * Default behaviour of BrokerHandle for calls an adapter does not provide. Quote subscription and
 * order-history requests succeed and do nothing, position and order lists come back empty, and
 * every short-locate call fails with the same HTTP-kind error text. disconnect only calls stop,
 * and stop does nothing here.
 */
#include "tessiv_core/broker.hpp"

namespace tessiv_core {
namespace {
Error no_short_locate() { return Error::http("Short locate not supported"); }
}  // namespace

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) { return {}; }
Result<void> BrokerHandle::request_short_locate(const std::string&, std::int64_t, const std::string&) {
  return fail(no_short_locate());
}
Result<void> BrokerHandle::accept_short_locate(const std::string&) { return fail(no_short_locate()); }
Result<void> BrokerHandle::decline_short_locate(const std::string&) { return fail(no_short_locate()); }
void BrokerHandle::disconnect() { stop(); }
void BrokerHandle::stop() noexcept {}

}  // namespace tessiv_core
