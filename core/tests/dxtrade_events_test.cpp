/*
 * Checks how pushed frames become broker events: parse_atmosphere_frame splits a frame into
 * messages, each message is moved into into_broker_events, and names renders the events as short
 * words to compare with a table. A second test captures push_debug output to check the lines
 * written for an unknown type, for a body that fails to parse, and for a known type that yields
 * nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessiv_core/dxtrade/push_debug.hpp"
#include "tessiv_core/dxtrade/messages.hpp"

namespace dx = tessiv_core::dxtrade;
using tessiv_core::BrokerEvent;

namespace {

// Collects the events of all messages in frame order; each message is moved from, since
// into_broker_events is called on an rvalue.
std::vector<BrokerEvent> events_of(const std::string& frame) {
  std::vector<BrokerEvent> out;
  for (auto& m : dx::parse_atmosphere_frame(frame).messages) {
    for (auto& e : std::move(m).into_broker_events()) out.push_back(std::move(e));
  }
  return out;
}

// One short word per event, with what identifies it.
std::string names(const std::vector<BrokerEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += " ";
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, BrokerEvent::AccountsUpdated>) {
            out += "accounts(" + (v.current ? v.current->id : std::string("-"));
            for (const auto& a : v.accounts) out += "," + a.id;
            out += ")";
          } else if constexpr (std::is_same_v<T, BrokerEvent::AccountSwitched>) {
            out += "switched(" + v.account_id + ")";
          } else if constexpr (std::is_same_v<T, BrokerEvent::MetricsUpdated>) {
            out += "metrics(" + v.account_id + ")";
          } else if constexpr (std::is_same_v<T, BrokerEvent::OrdersUpdated>) {
            out += "orders(" + v.account_id + "," + std::to_string(v.orders.size()) + ")";
          } else if constexpr (std::is_same_v<T, BrokerEvent::PositionsUpdated>) {
            out += "positions(" + v.account_id + "," + std::to_string(v.positions.size()) + ")";
          } else if constexpr (std::is_same_v<T, BrokerEvent::InstrumentsUpdated>) {
            out += "instruments(" + std::to_string(v.instruments.size()) + ")";
          } else if constexpr (std::is_same_v<T, BrokerEvent::PriceUpdated>) {
            out += "price(" + v.quote.symbol + ")";
          } else if constexpr (std::is_same_v<T, BrokerEvent::ShortLocateDestinations>) {
            out += "destinations(" + std::to_string(v.destinations.size()) + ")";
          } else if constexpr (std::is_same_v<T, BrokerEvent::ShortLocateUpdated>) {
            out += "locate(" + v.request.id + ")";
          } else {
            out += "idle";
          }
        },
        e.value);
  }
  return out;
}

}  // namespace

TEST(DxEvents, OneFrameToEvents) {
  struct Row {
    std::string frame;
    std::string events;
  };
  // Numeric, null and array account ids come out as 4711, empty and [1,2], and a missing current
  // account as -. Each QUOTE or TRADE element gives one price event in element order. SUMMARY, an
  // empty QUOTE, the unknown NEWS type and an ORDERS body that is an object give nothing. A
  // missing accountId leaves an empty account id.
  const Row rows[] = {
      {R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":4711},"availableAccounts":[{"id":4711},{"id":null},{"id":"A1"}]}})",
       "accounts(4711,4711,,A1)"},
      {R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"id":[1,2]}]}})", "accounts(-,[1,2])"},
      {R"({"type":"QUOTE","body":[{"symbol":"C"},{"symbol":"A"},{"symbol":"B"}]}|{"type":"TRADE","body":[{"symbol":"D"}]})",
       "price(C) price(A) price(B) price(D)"},
      {R"({"type":"SUMMARY","body":[{"symbol":"A"}]}|{"type":"QUOTE","body":[]})", ""},
      {R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":2},{"orderId":1}]})", "locate(2) locate(1)"},
      {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["X"]}}|{"type":"SHORT_LOCATE_STATUS","body":{"id":"9"}})",
       "destinations(1) locate(9)"},
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}}|{"type":"ACCOUNT_METRICS","accountId":"B","body":{"allMetrics":{}}})",
       "switched(B) metrics(B)"},
      {R"({"type":"ORDERS","accountId":"B","body":[{},{}]}|{"type":"POSITIONS","body":[]}|{"type":"INSTRUMENTS","body":[{}]})",
       "orders(B,2) positions(,0) instruments(1)"},
      {R"({"type":"NEWS"}|{"type":"ORDERS","body":{}})", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(names(events_of(r.frame)), r.events) << r.frame;
}

TEST(DxEvents, UnhandledLines) {
  tessiv_core::DebugCapture capture(dx::push_debug());
  // 1000 letters, so the logged body is cut: the opening quote of the dumped string plus 199
  // letters make the 200 characters expected.
  const std::string long_text(1000, 'z');
  auto unknown = dx::read_envelope(R"({"type":"NEWS","body":")" + long_text + "\"}");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(std::move(*unknown).into_message().into_broker_events().empty());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "[ws] Unhandled message type=NEWS body=\"" + long_text.substr(0, 199));

  capture.clear();
  // lastDirection UP makes the TRADE body fail to parse, which gives two lines: the failure, then
  // an unhandled line with the body dumped compactly with keys sorted.
  auto failed = dx::read_envelope(R"({"type":"TRADE","body":[{"symbol":"é","lastDirection":"UP"}]})");
  EXPECT_TRUE(std::move(*failed).into_message().into_broker_events().empty());
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].rfind("[ws] Failed to parse TRADE body: ", 0), 0u);
  EXPECT_EQ(capture.lines()[1], R"([ws] Unhandled message type=TRADE body=[{"lastDirection":"UP","symbol":"é"}])");

  capture.clear();
  // SUMMARY is a known type: an empty body yields no events and writes no line.
  auto summary = dx::read_envelope(R"({"type":"SUMMARY","body":[]})");
  EXPECT_TRUE(std::move(*summary).into_message().into_broker_events().empty());
  EXPECT_TRUE(capture.lines().empty());
}
