/*
 * Turns each client request into a registered stream plus a sent frame. start registers the stream
 * under its request id (the order id for cancels) before sending, so an answer read right after
 * the send already finds it. start_shared does the same for positions and open orders, which TWS
 * answers without an id and which open_shared lets only one reader hold at a time. If building or
 * sending fails, the stream is dropped again and the error returned, so no stream is left behind.
 */
#include "requests.hpp"

namespace platform::tws::detail::requests {

namespace {

// `awaiting`: the request ends with an end marker or one answer, so the request timeout applies.
// `order`: the request is an order's (held back by stop_orders).
Started start(Session& s, StreamKind kind, std::int32_t id, bool awaiting, tl::expected<std::string, Error> frame,
              bool smart_depth = false, bool order = false) {
  // A frame that failed to build is reported before any stream is opened, so nothing needs
  // undoing.
  if (!frame) return tl::unexpected(std::move(frame.error()));
  auto stream = s.open_stream(kind, id, awaiting);
  stream->smart_depth = smart_depth;
  if (auto sent = s.send_checked(std::move(frame), order); !sent) {
    s.drop_stream(*stream);
    return tl::unexpected(std::move(sent.error()));
  }
  return stream;
}

// Requests without an id, one reader at a time.
Started start_shared(Session& s, StreamKind kind, tl::expected<std::string, Error> frame) {
  if (!frame) return tl::unexpected(std::move(frame.error()));
  auto stream = s.open_shared(kind);
  // A Busy or Closed error from open_shared passes through unchanged, and no frame is sent.
  if (!stream) return stream;
  if (auto sent = s.send_checked(std::move(frame)); !sent) {
    s.drop_stream(**stream);
    return tl::unexpected(std::move(sent.error()));
  }
  return stream;
}

}  // namespace

Started cancel_order(Session& s, std::int32_t order_id, std::string_view manual_cancel_time) {
  // Both awaiting and order are set: the cancel ends on a final status or an error, or else times
  // out. It is refused once orders are stopped.
  return start(s, StreamKind::Cancel, order_id, true, wire::cancel_order(order_id, manual_cancel_time), false, true);
}

// No frame is sent. This stream only collects the order messages that route copies to every
// order-update stream.
Started order_updates(Session& s) { return s.open_stream(StreamKind::OrderUpdates, -1, false); }

Started all_open_orders(Session& s) { return start_shared(s, StreamKind::OpenOrders, wire::request_all_open_orders()); }

Started positions(Session& s) { return start_shared(s, StreamKind::Positions, wire::request_positions()); }

Started account_summary(Session& s, std::string_view group, std::string_view tags) {
  const auto id = s.new_request_id();
  return start(s, StreamKind::AccountSummary, id, true, wire::request_account_summary(id, group, tags));
}

Started pnl(Session& s, std::string_view account, std::string_view model_code) {
  const auto id = s.new_request_id();
  // Not awaiting, because P&L keeps streaming, so the request timeout never ends it.
  return start(s, StreamKind::Pnl, id, false, wire::request_pnl(id, account, model_code));
}

Started matching_symbols(Session& s, std::string_view pattern) {
  const auto id = s.new_request_id();
  return start(s, StreamKind::MatchingSymbols, id, true, wire::request_matching_symbols(id, pattern));
}

Started contract_details(Session& s, const ContractSpec& contract) {
  const auto id = s.new_request_id();
  return start(s, StreamKind::ContractDetails, id, true, wire::request_contract_details(id, contract));
}

Started market_depth(Session& s, const ContractSpec& contract, std::int32_t rows, bool smart_depth) {
  const auto id = s.new_request_id();
  return start(s, StreamKind::Depth, id, false, wire::request_market_depth(id, contract, rows, smart_depth),
               smart_depth);
}

Started tick_by_tick_trades(Session& s, const ContractSpec& contract, std::string_view kind,
                            std::int32_t number_of_ticks, bool ignore_size) {
  const auto id = s.new_request_id();
  return start(s, StreamKind::TickByTick, id, false,
               wire::request_tick_by_tick(id, contract, kind, number_of_ticks, ignore_size));
}

Started market_data(Session& s, const ContractSpec& contract, std::string_view generic_ticks, bool snapshot,
                    bool regulatory_snapshot) {
  const auto id = s.new_request_id();
  return start(s, StreamKind::MarketData, id, false,
               wire::request_market_data(id, contract, generic_ticks, snapshot, regulatory_snapshot));
}

}  // namespace platform::tws::detail::requests
