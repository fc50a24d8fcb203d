/*
 * Encodes feed messages as MessagePack maps through MsgpackWriter. head opens a map counting the
 * message's own keys plus seq and type, and each encode then writes exactly that many pairs,
 * counting an optional field only when it is set. padded writes a depth envelope grown to an exact
 * byte size by one extra binary "pad" entry.
 */
#include "testkit/relay/envelopes.hpp"

#include <stdexcept>

#include "testkit/relay/msgpack_writer.hpp"

namespace testkit::relay::env {
namespace {

MsgpackWriter head(std::uint64_t seq, const char* type, std::uint32_t keys) {
  MsgpackWriter w;
  w.map(keys + 2).str("seq").uint(seq).str("type").str(type);
  return w;
}

void row(MsgpackWriter& w, const Row& r) {
  // Four keys, five with exchange; the count must match the pairs written below or the map is
  // misread.
  w.map(r.exchange ? 5 : 4);
  w.str("position").sint(r.position).str("side").str(r.side);
  w.str("price").f64(r.price).str("size").sint(r.size);
  if (r.exchange) w.str("exchange").str(*r.exchange);
}

void depth_body(MsgpackWriter& w, const Depth& m) {
  w.str("symbol").str(m.symbol).str("position").sint(m.position);
  w.str("operation").sint(m.operation).str("side").str(m.side);
  w.str("price").f64(m.price).str("size").sint(m.size);
  if (m.exchange) w.str("exchange").str(*m.exchange);
}

}  // namespace

std::string encode(const Depth& m) {
  // depth_body writes six keys (symbol, position, operation, side, price, size), seven with
  // exchange.
  auto w = head(m.seq, "depth", m.exchange ? 7 : 6);
  depth_body(w, m);
  return w.take();
}

std::string encode(const Trade& m) {
  auto w = head(m.seq, "trade", m.exchange ? 5 : 4);
  w.str("symbol").str(m.symbol).str("time").str(m.time);
  w.str("price").f64(m.price).str("size").sint(m.size);
  if (m.exchange) w.str("exchange").str(*m.exchange);
  return w.take();
}

std::string encode(const RtVolume& m) {
  auto w = head(m.seq, "rt_volume", 3);
  w.str("symbol").str(m.symbol).str("total_volume").f64(m.total_volume).str("vwap").f64(m.vwap);
  return w.take();
}

std::string encode(const ContractInfo& m) {
  auto w = head(m.seq, "contract_info", 4);
  w.str("symbol").str(m.symbol).str("long_name").str(m.long_name);
  w.str("industry").str(m.industry).str("category").str(m.category);
  return w.take();
}

std::string encode(const Snapshot& m) {
  auto w = head(m.seq, "snapshot", 3);
  w.str("symbol").str(m.symbol);
  w.str("bids").array(static_cast<std::uint32_t>(m.bids.size()));
  for (const auto& r : m.bids) row(w, r);
  w.str("asks").array(static_cast<std::uint32_t>(m.asks.size()));
  for (const auto& r : m.asks) row(w, r);
  return w.take();
}

std::string encode(const DepthStatus& m) {
  auto w = head(m.seq, "depth_status", 2);
  w.str("symbol").str(m.symbol).str("message").str(m.message);
  return w.take();
}

std::string encode(const Luld& m) {
  auto w = head(m.seq, "luld", m.indicator ? 4 : 3);
  w.str("symbol").str(m.symbol).str("limit_up").f64(m.limit_up).str("limit_down").f64(m.limit_down);
  if (m.indicator) w.str("indicator").str(*m.indicator);
  return w.take();
}

std::string padded(const Depth& m, std::size_t total) {
  if (total < 64) throw std::invalid_argument("padded envelope must be at least 64 bytes");
  // One more map entry (the map stays a fixmap, so its header keeps its size) with a 3-letter key.
  const auto base = encode(m).size() + 4;
  // Pick the bin header size that makes the sum come out exact.
  for (std::size_t header : {2u, 3u, 5u}) {
    // Example: if encode gives 60 bytes, base is 64. For total 100, the two-byte bin8 header
    // leaves n = 34, and 60 + 4 + 2 + 34 = 100. For total 322 no header fits: n would be 256, 255
    // or 253, each outside its range, so the throw below follows.
    if (base + header > total) continue;
    const std::size_t n = total - base - header;
    const bool fits =
        (header == 2 && n <= 0xff) || (header == 3 && n > 0xff && n <= 0xffff) || (header == 5 && n > 0xffff);
    if (!fits) continue;
    // One key more than encode used. With at most eight keys the map header stays one byte, as
    // base assumes.
    auto w = head(m.seq, "depth", m.exchange ? 8 : 7);
    depth_body(w, m);
    w.str("pad").bin(std::string(n, '\0'));
    return w.take();
  }
  throw std::invalid_argument("cannot pad envelope to the size asked");
}

}  // namespace testkit::relay::env
