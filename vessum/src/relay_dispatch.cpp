/*
 * Turns one decoded relay message into records on the feed channels, with a snapshot replayed row
 * by row as depth inserts. The returned flag asks the router to end the connection. It is true
 * only when a depth, trade or RT-volume send fails. Failed sends of company info, status or LULD,
 * and an ended snapshot replay, still return false.
 */
#include "relay_feed.hpp"

#include <type_traits>
#include <variant>

namespace vessum::relay {

namespace {

using l2_types::L2Message;

// Only 0 and 2 keep their value; any other code, negative or unknown, becomes 1 (5 gives 1).
std::uint8_t map_operation(std::int32_t op) { return op == 0 ? 0 : op == 2 ? 2 : 1; }
// Any side text but exactly "bid" counts as ask, so "BID" or an empty side lands on the ask side.
bool side_is_ask(const std::string& side) { return side != "bid"; }

}  // namespace

// Awaited at once: the replay by dispatch_l2_message, and that by Router::route; the senders are
// the feed task's own, which outlive its router.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<void> replay_snapshot_entries(std::vector<l2_types::SnapshotEntry> bids,
                                                     std::vector<l2_types::SnapshotEntry> asks,
                                                     Sender<book::DepthUpdate>& depth) {
  for (auto* list : {&bids, &asks})
    for (auto& row : *list) {
      // Snapshot rows always use operation 0 with their own position; the lists are owned copies,
      // so each exchange is moved out.
      book::DepthUpdate u{row.position, 0, side_is_ask(row.side), row.price, row.size, std::move(row.exchange)};
      if (!co_await depth.send(std::move(u))) co_return;
    }
}

// Each record is built in a local before its send: GCC 12 mishandles a temporary that is
// converted inside a co_await expression.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& s) {
  if (auto* m = std::get_if<L2Message::Depth>(&message.kind)) {
    book::DepthUpdate u{m->position, map_operation(m->operation), side_is_ask(m->side), m->price,
                        m->size,     std::move(m->exchange)};
    co_return !co_await s.depth.send(std::move(u));
  }
  if (auto* m = std::get_if<L2Message::Trade>(&message.kind)) {
    l2_types::TradeUpdate t{std::move(m->time), m->price, m->size, std::move(m->exchange)};
    co_return !co_await s.trades.send(std::move(t));
  }
  if (auto* m = std::get_if<L2Message::RtVolume>(&message.kind)) {
    l2_types::RtVolumeUpdate v{m->total_volume, m->vwap};
    co_return !co_await s.rt_volume.send(std::move(v));
  }
  if (auto* m = std::get_if<L2Message::ContractInfo>(&message.kind)) {
    CompanyInfoRecord info = CompanyInfo{std::move(m->long_name), std::move(m->industry), std::move(m->category)};
    co_await s.company_info.send(std::move(info));
    co_return false;
  }
  if (auto* m = std::get_if<L2Message::Snapshot>(&message.kind)) {
    co_await replay_snapshot_entries(std::move(m->bids), std::move(m->asks), s.depth);
    co_return false;
  }
  if (auto* m = std::get_if<L2Message::DepthStatus>(&message.kind)) {
    StatusRecord status = std::move(m->message);
    co_await s.status.send(std::move(status));
    co_return false;
  }
  // Every alternative not matched above must be Luld; any other kind would make std::get throw
  // std::bad_variant_access.
  auto& m = std::get<L2Message::Luld>(message.kind);
  luld::LuldUpdate bands{m.limit_up, m.limit_down};
  co_await s.luld.send(std::move(bands));
  co_return false;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace vessum::relay
